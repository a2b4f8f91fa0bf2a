// The test support itself, run as the test programs run: a test that hangs is ended by the
// watchdog, which kills the process the test started and removes the temporary folder the test
// held (a listening socket and a file in it), so that nothing is left in TMPDIR.
//
// The test runs this same program as a child, selecting one of the fixture cases below (disabled,
// so that they run only when selected) with a short watchdog and a TMPDIR of its own.
// The failing case is for scripts/stages/30-valgrind.sh, which runs it under memcheck to check that
// its summary shows a failure's assertion text.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "watchdog.h"

using namespace zvt_test;

namespace {

// --- the fixture cases, run only in the child ---

// Makes a folder with a listening socket and a file, starts a process that waits for ever, says
// where the folder is, and blocks in accept until the watchdog ends the program.
TEST(Fixture, DISABLED_HangsInItsFolder) {
    TempDir dir;
    const int listener = listen_at(dir.path("daemon.socket"));
    ASSERT_GE(listener, 0);
    std::ofstream(dir.path("notes.txt")) << "made by the hung test\n";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) pause();
    }
    printf("folder %s\nchild %d\n", dir.dir().c_str(), static_cast<int>(child));
    fflush(stdout);
    // The bound counts from here: what came before cannot make the watchdog fire first.
    zvt_test::watchdog_progress();
    accept(listener, nullptr, nullptr);
    ADD_FAILURE() << "accept returned: nobody connects to " << dir.path("daemon.socket");
}

// Fails with a message of its own, for the memcheck stage's summary check.
TEST(Fixture, DISABLED_FailsWithItsText) {
    EXPECT_EQ(2 + 2, 5) << "the fixture's own failure text";
}

// --- the tests ---

// The hung case's watchdog, in seconds. Its setup (a folder, a socket, a process) takes about
// 10 ms, 60 ms under qemu-aarch64, and the bound starts again once it is done; the hang itself
// is what the bound ends, so the case lasts the bound.
constexpr int kChildBound = 2;

std::string self_path() {
    std::vector<char> path(4096);
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return "";
    return std::string(path.data(), static_cast<size_t>(length));
}

struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads both descriptors to their end, whichever comes first.
void drain(int out_fd, int err_fd, ChildRun &run) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *into[2] = {&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll: " << strerror(errno);
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                into[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// Runs this program with one fixture case selected, TMPDIR set to tmpdir and a watchdog of
// kChildBound seconds, until it has ended and every process holding its output has gone.
ChildRun run_case(const std::string &name, const std::string &tmpdir) {
    ChildRun run;
    const std::string program = self_path();
    int out[2], err[2];
    if (program.empty() || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    // The command: in a cross-build the emulator's words first (ZVT_TEST_EMULATOR_FILE, one a
    // line), then this program and the case.
    std::vector<std::string> words;
    if (const char *file = getenv("ZVT_TEST_EMULATOR_FILE")) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) words.push_back(line);
        }
    }
    words.push_back(program);
    words.push_back("--gtest_filter=Fixture." + name);
    words.push_back("--gtest_also_run_disabled_tests");
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        setenv("ZVT_TEST_WATCHDOG_SECONDS", std::to_string(kChildBound).c_str(), 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "fork: " << strerror(errno);
        return run;
    }
    drain(out[0], err[0], run);
    waitpid(pid, &run.status, 0);
    return run;
}

std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

TEST(Watchdog, EndsAHungTestAndRemovesWhatItMade) {
    TempDir tmpdir;
    const ChildRun run = run_case("DISABLED_HangsInItsFolder", tmpdir.dir());

    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.err;
    // Where the hung test made its folder, and which process it started.
    std::string folder;
    int child = 0;
    {
        const size_t at = run.out.find("folder ");
        ASSERT_NE(at, std::string::npos) << run.out;
        const size_t end = run.out.find('\n', at);
        folder = run.out.substr(at + 7, end - at - 7);
        const size_t child_at = run.out.find("child ", end);
        ASSERT_NE(child_at, std::string::npos) << run.out;
        child = atoi(run.out.c_str() + child_at + 6);
    }
    EXPECT_EQ(folder.rfind(tmpdir.dir() + "/zvt-test-", 0), 0u) << folder;
    const std::string name = "Fixture.DISABLED_HangsInItsFolder";
    EXPECT_NE(run.err.find("watchdog: " + name + " did not finish within " +
                           std::to_string(kChildBound) + " s"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("watchdog: killed process " + std::to_string(child) + " "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("watchdog: removed " + folder + ", which the test made\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("[  FAILED  ] " + name + " (watchdog)\n"), std::string::npos) << run.err;
    // Nothing of the hung test is left: not its folder, its socket or its file.
    EXPECT_EQ(entries(tmpdir.dir()), std::vector<std::string>{}) << run.err;
    // The output's end came after the process the test started had died: it held both pipes.
}

}  // namespace
