// zvtctl against the simulator: every subcommand's exact output, the JSON form, the named
// statuses and exit codes of failures, usage errors, and Ctrl-C and timeouts ending a wait.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "test_support.h"
#include "wire_client.h"

namespace zvt_tools_test {
namespace {

using Args = std::vector<std::string>;

// Puts the binary and the socket option in front, so args begins with the subcommand or with
// further options. Tests that place --socket elsewhere, leave it out or signal the running process
// build their argument list themselves.
Finished zvtctl(const std::string &socket, const Args &args) {
    Args argv = {zvtctl_path(), "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// Binary mode keeps the image bytes as they are. A file that cannot be opened gives an empty
// string, so a missing frame or contact sheet shows up in the caller's size assertion, not here.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that is destroyed at the end of the statement. That flushes and closes
// the file, so a zvtctl started afterwards finds the whole content.
void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Serves only the SCOPED_TRACE labels and is not fit for running a command, since nothing is
// quoted: legacy-upgrade with "", "0", "", "3" reads as "legacy-upgrade  0  3", where the empty
// arguments are just doubled spaces.
std::string join(const Args &args) {
    std::string out;
    for (const std::string &arg : args) out += (out.empty() ? "" : " ") + arg;
    return out;
}

// One run and what it must leave behind. The exit code is not part of it: the plain-text test
// expects 0 throughout, and the JSON test derives it from the "ok" member in out.
struct Case {
    Args args;
    std::string out;
    std::string log;  // what the simulator logged for the command, or empty
};

// What a fresh simulator reports, in the order zvtctl prints the fields. The status line is left
// out, so that the same text can follow either the reply to nav-get or the two replies to nav-set.
const char kDefaultNavigation[] =
    "  switch_xy: 0\n  flip_x: 0\n  flip_y: 1\n  direction_threshold_x: 20\n"
    "  direction_threshold_y: 24\n  single_click_time_min: 30\n  single_click_time_max: 300\n"
    "  hold_click_time_min: 600\n  img_min_move_up: 8\n  img_min_move_down: 8\n"
    "  img_min_move_left: 6\n  img_min_move_right: 6\n  subarea_min_move_up: 3\n"
    "  subarea_min_move_down: 3\n  subarea_min_move_left: 2\n  subarea_min_move_right: 2\n"
    "  disable_x: 0\n  disable_y: 0\n";

// Differs from the default in just the three fields that the nav-set case assigns: flip_x 0 to 1,
// direction_threshold_x 20 to -1 and disable_x 0 to 1. The other fifteen must come through
// unchanged, so a nav-set that sent zeros for unnamed fields would fail here.
const char kChangedNavigation[] =
    "  switch_xy: 0\n  flip_x: 1\n  flip_y: 1\n  direction_threshold_x: -1\n"
    "  direction_threshold_y: 24\n  single_click_time_min: 30\n  single_click_time_max: 300\n"
    "  hold_click_time_min: 600\n  img_min_move_up: 8\n  img_min_move_down: 8\n"
    "  img_min_move_left: 6\n  img_min_move_right: 6\n  subarea_min_move_up: 3\n"
    "  subarea_min_move_down: 3\n  subarea_min_move_left: 2\n  subarea_min_move_right: 2\n"
    "  disable_x: 1\n  disable_y: 0\n";

// In order: the navigation cases depend on the ones before them.
TEST(Zvtctl, EverySubcommandPrintsTheReplyAndItsEvents) {
    Simulator simulator({"--test-result", "checkerboardtest=5:1", "--test-result",
                         "imagequalitytest=7", "--test-result", "imagecapacitancetest=9:3",
                         "--test-result", "resetpixeltest=5:1", "--test-result",
                         "afdcalibrationtest=11", "--test-result",
                         "afdcalibrationrubberstamptest=12:4", "--test-result",
                         "afdrubberstamptest=4294967295:2"});
    const std::vector<Case> cases = {
        {{"selftest"}, "selftest: OK\nevent ZVTE_CB_SELFTESTRESULT: qualifier 0, result 0\n",
         ": command selftest (8)"},
        {{"checkerboardtest"},
         "checkerboardtest: OK\nevent ZVTE_CB_CHECKERBOARDTESTRESULT: qualifier 1, result 5\n",
         ": command checkerboardtest (9)"},
        {{"imagequalitytest"},
         "imagequalitytest: OK\nevent ZVTE_CB_IMAGEQUALITYTESTRESULT: qualifier 0, result 7\n",
         ": command imagequalitytest (10)"},
        {{"imagecapacitancetest"},
         "imagecapacitancetest: OK\n"
         "event ZVTE_CB_IMAGECAPACITANCETESTRESULT: qualifier 3, result 9\n",
         ": command imagecapacitancetest (11)"},
        {{"resetpixeltest"},
         "resetpixeltest: OK\nevent ZVTE_CB_RESETPIXELRESULT: qualifier 1, result 5\n",
         ": command resetpixeltest (22)"},
        {{"afdcalibrationtest"},
         "afdcalibrationtest: OK\nevent ZVTE_CB_AFDCALIBRATIONRESULT: qualifier 0, result 11\n",
         ": command afdcalibrationtest (23)"},
        {{"afdcalibrationrubberstamptest"},
         "afdcalibrationrubberstamptest: OK\n"
         "event ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT: qualifier 4, result 12\n",
         ": command afdcalibrationrubberstamptest (24)"},
        {{"afdrubberstamptest"},
         "afdrubberstamptest: OK\n"
         "event ZVTE_CB_AFDRUBBERSTAMPRESULT: qualifier 2, result 4294967295\n",
         ": command afdrubberstamptest (25)"},
        {{"sensor-test-cancel"}, "sensor-test-cancel: OK\n", ": command sensor-test-cancel (7)"},
        {{"verify", "owner", "demo"},
         "verify-user: OK\nevent ZVTE_CB_AUTHENTICATED_INFO: info 0\n"
         "event ZVTE_CB_AUTHENTICATED: result 0, finger_id 1, secure_id 0xa692f75ab08b8cf4, "
         "token cbd560a8a142732e0100000000000000\n",
         ": command verify-user (2): user id \"owner\", label \"demo\""},
        {{"verify", "hex:00ff"},
         "verify-user: OK\nevent ZVTE_CB_AUTHENTICATED_INFO: info 0\n"
         "event ZVTE_CB_AUTHENTICATED: result 1, finger_id 0, secure_id 0x0000000000000000, "
         "token (none)\n",
         ": command verify-user (2): user id \"hex:00ff\", label \"zvtctl\""},
        {{"authenticator-cancel"}, "authenticator-cancel: OK\n",
         ": command authenticator-cancel (3)"},
        {{"user-id-valid", "owner"},
         "is-user-id-valid: OK\nevent ZVTE_CB_IS_USER_ID_VALID: valid 1\n",
         ": command is-user-id-valid (4): user id \"owner\""},
        {{"user-id-valid", "nobody"},
         "is-user-id-valid: OK\nevent ZVTE_CB_IS_USER_ID_VALID: valid 0\n",
         ": command is-user-id-valid (4): user id \"nobody\""},
        {{"capture"}, "capture: OK\n", ": command capture (6): flags 0"},
        {{"capture", "on", "0"}, "capture: OK\n",
         ": command capture (6): flags 1"},
        {{"capture", "0", "1"}, "capture: OK\n",
         ": command capture (6): flags 2"},
        {{"sensor-info"},
         "get-sensor-info: OK\n  hardware_id: 2647\n  lot_id: \"ZS4821\"\n  wafer_id: 17\n"
         "  wafer_position_x: 12\n  wafer_position_y: 30\n"
         "  production_timestamp: \"20240611093\"\n  companion_chip_hardware_id: 258\n"
         "  companion_chip_lot_id: \"CC7316A\"\n  vendor_data: 5a560103002a\n"
         "  vendor_data_size: 6\n",
         ": command get-sensor-info (26)"},
        {{"dimensions"},
         "get-sensor-dimensions: OK\nevent ZVTE_CB_GETSENSORDIMENSIONSRESULT: width 128, "
         "height 160\n",
         ": command get-sensor-dimensions (14)"},
        {{"nav-get"}, std::string("get-navigation-config: OK\n") + kDefaultNavigation,
         ": command get-navigation-config (19)"},
        {{"nav-set", "flip_x=1", "direction_threshold_x=-1", "disable_x=0x1"},
         std::string("get-navigation-config: OK\nconfig-navigation: OK\n") + kChangedNavigation,
         ": command config-navigation (18): switch_xy 0, flip_x 1, flip_y 1, "
         "direction_threshold_x -1, direction_threshold_y 24,"},
        {{"nav-get"}, std::string("get-navigation-config: OK\n") + kChangedNavigation, ""},
        {{"nav-enable", "on"}, "set-navigation-enabled: OK\n",
         ": command set-navigation-enabled (17): enabled 1"},
        {{"nav-enable", "off"}, "set-navigation-enabled: OK\n",
         ": command set-navigation-enabled (17): enabled 0"},
        {{"legacy-pre-upgrade"},
         "legacy-db-pre-upgrade: OK\n  value: 8589934595\n  value_hex: 0x0000000200000003\n",
         ": command legacy-db-pre-upgrade (15)"},
        {{"legacy-upgrade", "hex:0102", "-7", "/data/legacy.db"},
         "legacy-db-upgrade: OK\n  count: 3\n  finger_ids: 7,8,9\n",
         ": command legacy-db-upgrade (16): data \"hex:0102\", value -7, path "
         "\"/data/legacy.db\""},
        {{"legacy-upgrade", "", "0", "", "3"},
         "legacy-db-upgrade: OK\n  count: 3\n  finger_ids: 7,8,9\n",
         ": command legacy-db-upgrade (16): data \"\", value 0, path \"\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        const Finished finished = zvtctl(simulator.socket_path(), c.args);
        EXPECT_EQ(finished.exit_code, 0);
        EXPECT_EQ(finished.out, c.out);
        EXPECT_EQ(finished.err, "");
        if (!c.log.empty()) {
            EXPECT_TRUE(simulator.wait_for_log(c.log, 2)) << c.log;
        }
    }
}

// Each test writes into a temporary directory of its own, removed with all it holds.
class ZvtctlFiles : public ::testing::Test {
protected:
    zvt_test::TempDir temp_;
    // Members are initialised in the order of their declaration, so temp_ must stay above dir_,
    // which is taken from it.
    const std::string dir_ = temp_.dir();
};

// With --pgm each frame is a PGM file, and the contact sheet one too: the frames side by side
// in one row, each under a white band with its number in black.
TEST_F(ZvtctlFiles, SubscribeWritesEachFrameAsAPgmFileAndAContactSheet) {
    Simulator simulator({"--frame-rate", "50"});
    const std::string frames = dir_ + "/frames";
    const Finished finished =
        zvtctl(simulator.socket_path(), {"subscribe", "--pgm", "3", frames});
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.err, "");
    std::string expected = "start-imagesubscription: OK\n";
    for (int i = 0; i < 3; ++i) {
        // One field per line: with its file names a frame is too long for one.
        expected += "event ZVTE_CB_IMAGESUBSCRIPTIONRESULT:\n  image_state: 1\n  sequence: " +
                    std::to_string(i) +
                    "\n  images_blob_bytes: 20484\n"
                    "  dead_pixel_byte_list: 1b1b5d2e35546d690f814a92\n"
                    "  dead_pixels: [27,27],[93,46],[53,84],[109,105],[15,129],[74,146]\n"
                    "  file: \"" + frames + "/frame-000" + std::to_string(i) + ".pgm\"\n"
                    "  dead_pixels_file: \"" + frames + "/frame-000" + std::to_string(i) +
                    ".dead.txt\"\n";
    }
    expected += "stop-imagesubscription: OK\ncontact sheet: " + frames + "/contact-sheet.pgm\n";
    EXPECT_EQ(finished.out, expected);
    // Within 80 columns but for the folder's own name, wherever the temporary folder lies.
    std::istringstream lines(finished.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u + frames.size()) << line;
    }

    const std::string header = "P5\n128 160\n255\n";
    std::vector<std::string> images;
    for (int i = 0; i < 3; ++i) {
        const std::string image = read_file(frames + "/frame-000" + std::to_string(i) + ".pgm");
        ASSERT_EQ(image.size(), header.size() + 128 * 160);
        EXPECT_EQ(image.substr(0, header.size()), header);
        EXPECT_EQ(image[header.size() + 27 * 128 + 27], '\0') << "a dead pixel";
        images.push_back(image);
    }
    EXPECT_NE(images[0], images[1]);
    EXPECT_NE(images[1], images[2]);

    // The sheet: a 4-pixel gap, then per frame a 14-row band and the 128x160 frame.
    const uint32_t width = 4 + 3 * (128 + 4), height = 4 + 14 + 160 + 4;
    const std::string sheet_header =
        "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const std::string sheet = read_file(frames + "/contact-sheet.pgm");
    ASSERT_EQ(sheet.size(), sheet_header.size() + width * height);
    EXPECT_EQ(sheet.substr(0, sheet_header.size()), sheet_header);
    const auto pixel = [&](uint32_t x, uint32_t y) {
        return static_cast<uint8_t>(sheet[sheet_header.size() + y * width + x]);
    };
    // Digit strokes 2 pixels wide: the top bar of "0", "1"'s stem, "2"'s top bar.
    const uint32_t left[3] = {4, 4 + 132, 4 + 264};
    EXPECT_EQ(pixel(left[0] + 1, 6), 0);      // "0": top left
    EXPECT_EQ(pixel(left[0] + 3, 10), 255);   // "0": its hollow middle
    EXPECT_EQ(pixel(left[1] + 3, 10), 0);     // "1": the stem
    EXPECT_EQ(pixel(left[1] + 1, 10), 255);   // "1": left of the stem
    EXPECT_EQ(pixel(left[2] + 1, 6), 0);      // "2": top bar
    EXPECT_EQ(pixel(left[2] + 1, 8), 255);    // "2": open on the left below it
    EXPECT_EQ(pixel(left[0] + 20, 6), 255);   // the band beyond the number
    EXPECT_EQ(pixel(2, 2), 128);              // the background
    for (uint32_t i = 0; i < 3; ++i) {
        for (const uint32_t row : {0u, 27u, 159u}) {
            EXPECT_EQ(sheet.substr(sheet_header.size() + (18 + row) * width + left[i], 128),
                      images[i].substr(header.size() + row * 128, 128))
                << "frame " << i << " row " << row;
        }
    }
}

// One file to inject and the answer it should lead to. bytes counts what is sent, not the size of
// the file: for a PGM the header does not count. log is the simulator's view of the same answer.
struct Injection {
    const char *name;
    std::string content;
    Args options;
    size_t bytes;
    const char *format;
    std::string log;
};

// Checks both ends of an injection: zvtctl reports the size and format it answered with, and the
// simulator logs what reached it.
TEST_F(ZvtctlFiles, InjectAnswersTheRequestWithTheFile) {
    Simulator simulator;
    const std::string pixels(128 * 160, '\x60');
    // The PGM header carries a comment line, which the parser has to skip to find the size. With
    // --raw the content goes out whatever its length: 3 bytes arrive as 3 bytes that are no image,
    // and an empty file is still a valid answer of 0 bytes, not an error.
    const std::vector<Injection> injections = {
        {"pgm", "P5\n# a comment\n128 160\n255\n" + pixels, {}, pixels.size(), "PGM",
         ": injection answer: 20480 bytes, a 128x160 image"},
        {"raw", "abc", {"--raw"}, 3, "raw",
         ": injection answer: 3 bytes, not a 128x160 image (20480 bytes)"},
        {"empty", "", {"--raw"}, 0, "raw", ": injection answer: no image"},
    };
    for (const Injection &injection : injections) {
        SCOPED_TRACE(injection.name);
        const std::string path = dir_ + "/" + injection.name;
        write_file(path, injection.content);
        // Builds the order inject [OPTION...] PATH: the subcommand is inserted in front of the
        // case's options and the path is added behind them, as in "inject --raw DIR/raw".
        Args args = injection.options;
        args.insert(args.begin(), "inject");
        args.push_back(path);
        const Finished finished = zvtctl(simulator.socket_path(), args);
        EXPECT_EQ(finished.exit_code, 0);
        EXPECT_EQ(finished.err, "");
        EXPECT_EQ(finished.out, "start-imageinjection: OK\nevent ZVTE_CB_INJECTIMAGE: answer_bytes " +
                                    std::to_string(injection.bytes) + ", format \"" +
                                    injection.format + "\", file \"" + path +
                                    "\"\nstop-imageinjection: OK\n");
        EXPECT_TRUE(simulator.wait_for_log(injection.log, 2));
    }
}

// A simulator set up to fail in one way, with the two streams expected. stdout still gets a status
// line for each command that was answered or broken off, while stderr explains the error that
// ended the run.
struct Failure {
    Args options;  // the simulator's
    Args args;
    std::string out;
    std::string err;
};

TEST(Zvtctl, FailuresNameTheStatusAndExitWithOne) {
    const std::string eio =
        "-EIO: no connection, a failure response or an unknown response code from the daemon\n";
    const std::vector<Failure> failures = {
        {{"--respond", "selftest=failure"}, {"selftest"}, "selftest: -EIO\n",
         "zvtctl: selftest failed with " + eio},
        {{"--respond", "get-sensor-info=not-supported"}, {"sensor-info"},
         "get-sensor-info: -EOPNOTSUPP\n",
         "zvtctl: get-sensor-info failed with -EOPNOTSUPP: the daemon does not support this "
         "command\n"},
        {{"--respond", "set-navigation-enabled=7"}, {"nav-enable", "on"},
         "set-navigation-enabled: -EIO\n", "zvtctl: set-navigation-enabled failed with " + eio},
        {{"--respond", "get-navigation-config=failure"}, {"nav-set", "flip_y=0"},
         "get-navigation-config: -EIO\n", "zvtctl: get-navigation-config failed with " + eio},
        {{"--fault", "get-sensor-dimensions=close-command"}, {"dimensions"},
         "get-sensor-dimensions: PEER_CLOSED\n",
         "zvtctl: get-sensor-dimensions failed with PEER_CLOSED: the daemon closed the channel\n"},
        {{"--fault", "checkerboardtest=close-event"}, {"checkerboardtest"},
         "checkerboardtest: OK\n",
         "zvtctl: waiting for ZVTE_CB_CHECKERBOARDTESTRESULT failed with PEER_CLOSED: the daemon closed "
         "the channel\n"},
        {{"--respond", "start-imagesubscription=failure"}, {"subscribe", "2", "FRAMES"},
         "start-imagesubscription: -EIO\n",
         "zvtctl: start-imagesubscription failed with " + eio},
        {{"--respond", "legacy-db-pre-upgrade=not-supported"}, {"legacy-pre-upgrade"},
         "legacy-db-pre-upgrade: -EIO\n",
         "zvtctl: legacy-db-pre-upgrade gave 0: a response other than OK, or a broken "
         "exchange\n"},
        {{"--finger-ids", "1,2,3,4,5,6"}, {"legacy-upgrade", "x", "1", "y"},
         "legacy-db-upgrade: -EOVERFLOW\n",
         "zvtctl: legacy-db-upgrade failed with -EOVERFLOW: the daemon sent more items than "
         "there is room for\n"},
    };
    // The frames' folder is a fresh one of TMPDIR's: whatever the shared temporary folder holds
    // does not matter.
    zvt_test::TempDir dir;
    for (const Failure &failure : failures) {
        SCOPED_TRACE(join(failure.options) + " / " + join(failure.args));
        Simulator simulator(failure.options);
        Args args = failure.args;
        for (std::string &arg : args) arg = arg == "FRAMES" ? dir.path("frames") : arg;
        const Finished finished = zvtctl(simulator.socket_path(), args);
        EXPECT_EQ(finished.exit_code, 1);
        EXPECT_EQ(finished.out, failure.out);
        EXPECT_EQ(finished.err, failure.err);
    }
}

// The library's own records stay out of the way unless asked for.
TEST(Zvtctl, VerboseLetsTheLibraryRecordsThrough) {
    Simulator simulator({"--respond", "selftest=failure"});
    // A record from the library's response handler, told apart from zvtctl's own message by its
    // wording. Command 8 is selftest.
    const std::string record = "zvt_handle_msg_response, Got failure response on HAL command: 8.";
    const Finished quiet = zvtctl(simulator.socket_path(), {"selftest"});
    EXPECT_EQ(quiet.err.find(record), std::string::npos) << quiet.err;
    const Finished verbose =
        run({zvtctl_path(), "--verbose", "--socket", simulator.socket_path(), "selftest"});
    EXPECT_EQ(verbose.exit_code, 1);
    EXPECT_NE(verbose.err.find(record), std::string::npos) << verbose.err;
    // --verbose adds the library's records to zvtctl's own error message and must not replace it.
    EXPECT_NE(verbose.err.find("zvtctl: selftest failed with -EIO"), std::string::npos);
}

TEST(Zvtctl, JsonDocuments) {
    Simulator simulator({"--respond", "selftest=failure"});
    const std::vector<Case> cases = {
        {{"--json", "checkerboardtest"},
         "{\"tool\":\"zvtctl\",\"subcommand\":\"checkerboardtest\",\"ok\":true,\"exit_code\":0,\"reason\":\"ok\","
         "\"records\":["
         "{\"type\":\"reply\",\"command\":\"checkerboardtest\",\"number\":9,\"status\":0,"
         "\"status_name\":\"OK\"},"
         "{\"type\":\"event\",\"event\":\"ZVTE_CB_CHECKERBOARDTESTRESULT\",\"word\":7,"
         "\"fields\":{\"qualifier\":0,\"result\":0}}]}\n",
         ""},
        {{"--json", "sensor-info"},
         "{\"tool\":\"zvtctl\",\"subcommand\":\"sensor-info\",\"ok\":true,\"exit_code\":0,\"reason\":\"ok\","
         "\"records\":["
         "{\"type\":\"reply\",\"command\":\"get-sensor-info\",\"number\":26,\"status\":0,"
         "\"status_name\":\"OK\",\"fields\":{\"hardware_id\":2647,\"lot_id\":\"ZS4821\","
         "\"wafer_id\":17,\"wafer_position_x\":12,\"wafer_position_y\":30,"
         "\"production_timestamp\":\"20240611093\",\"companion_chip_hardware_id\":258,"
         "\"companion_chip_lot_id\":\"CC7316A\",\"vendor_data\":\"5a560103002a\","
         "\"vendor_data_size\":6}}]}\n",
         ""},
        {{"--json", "legacy-upgrade", "a\"b", "1", "c"},
         "{\"tool\":\"zvtctl\",\"subcommand\":\"legacy-upgrade\",\"ok\":true,\"exit_code\":0,\"reason\":\"ok\","
         "\"records\":["
         "{\"type\":\"reply\",\"command\":\"legacy-db-upgrade\",\"number\":16,\"status\":0,"
         "\"status_name\":\"OK\",\"fields\":{\"count\":3,\"finger_ids\":[7,8,9]}}]}\n",
         ": command legacy-db-upgrade (16): data \"a\"b\", value 1, path \"c\""},
        {{"--json", "verify", "x"},
         "{\"tool\":\"zvtctl\",\"subcommand\":\"verify\",\"ok\":true,\"exit_code\":0,\"reason\":\"ok\","
         "\"records\":["
         "{\"type\":\"reply\",\"command\":\"verify-user\",\"number\":2,\"status\":0,"
         "\"status_name\":\"OK\"},"
         "{\"type\":\"event\",\"event\":\"ZVTE_CB_AUTHENTICATED_INFO\",\"word\":4,"
         "\"fields\":{\"info\":0}},"
         "{\"type\":\"event\",\"event\":\"ZVTE_CB_AUTHENTICATED\",\"word\":3,"
         "\"fields\":{\"result\":1,\"finger_id\":0,\"secure_id\":\"0x0000000000000000\","
         "\"token\":\"\"}}]}\n",
         ""},
        {{"dimensions", "--json"},
         "{\"tool\":\"zvtctl\",\"subcommand\":\"dimensions\",\"ok\":true,\"exit_code\":0,\"reason\":\"ok\","
         "\"records\":["
         "{\"type\":\"reply\",\"command\":\"get-sensor-dimensions\",\"number\":14,\"status\":0,"
         "\"status_name\":\"OK\"},"
         "{\"type\":\"event\",\"event\":\"ZVTE_CB_GETSENSORDIMENSIONSRESULT\",\"word\":11,"
         "\"fields\":{\"width\":128,\"height\":160}}]}\n",
         ""},
        {{"--json", "selftest"},
         "{\"tool\":\"zvtctl\",\"subcommand\":\"selftest\",\"ok\":false,\"exit_code\":1,"
         "\"reason\":\"daemon-failure\",\"records\":["
         "{\"type\":\"reply\",\"command\":\"selftest\",\"number\":8,\"status\":-5,"
         "\"status_name\":\"-EIO\"}],"
         "\"error\":\"selftest failed with -EIO: no connection, a failure response or an "
         "unknown response code from the daemon\",\"status\":-5,\"status_name\":\"-EIO\"}\n",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        Args argv = {zvtctl_path(), c.args[0], "--socket", simulator.socket_path()};
        argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
        const Finished finished = run(argv);
        EXPECT_TRUE(nlohmann::json::accept(finished.out)) << finished.out;
        EXPECT_EQ(finished.out, c.out);
        EXPECT_EQ(finished.exit_code, c.out.find("\"ok\":true") != std::string::npos ? 0 : 1);
        if (!c.log.empty()) {
            EXPECT_TRUE(simulator.wait_for_log(c.log, 2)) << c.log;
        }
    }
}

// A faulty command line and its message. err ends in a newline but lacks the hint, which the test
// works in from subcommand.
struct Usage {
    Args args;
    std::string err;
    const char *subcommand;  // whose help the hint names, or nullptr for the general help
};

// Arguments are checked before anything is sent; no daemon is needed to see these.
TEST(Zvtctl, UsageErrorsExitWithTwo) {
    const std::vector<Usage> cases = {
        {{}, "zvtctl: no subcommand given\n", nullptr},
        {{"frobnicate"}, "zvtctl: unknown subcommand 'frobnicate'\n", nullptr},
        {{"--bogus", "selftest"}, "zvtctl: unknown option '--bogus'\n", "selftest"},
        {{"--timeout", "-1", "selftest"}, "zvtctl: --timeout expects seconds from 0 to 86400\n",
         "selftest"},
        {{"--timeout", "0x10", "selftest"}, "zvtctl: --timeout expects seconds from 0 to 86400\n",
         "selftest"},
        {{"--timeout", "1e1", "selftest"}, "zvtctl: --timeout expects seconds from 0 to 86400\n",
         "selftest"},
        {{"--socket"}, "zvtctl: --socket needs a value\n", nullptr},
        {{"selftest", "now"}, "zvtctl: selftest takes no arguments\n", "selftest"},
        {{"verify"}, "zvtctl: verify expects USER_ID [LABEL]\n", "verify"},
        {{"user-id-valid", "hex:0"},
         "zvtctl: user-id-valid expects USER_ID ('hex:0' is no hex: an even number of "
         "hexadecimal digits after hex:)\n",
         "user-id-valid"},
        {{"verify", "hex:zz"},
         "zvtctl: verify expects USER_ID [LABEL] ('hex:zz' is no hex: an even number of "
         "hexadecimal digits after hex:)\n",
         "verify"},
        {{"capture", "1"}, "zvtctl: capture expects no arguments or FIRST SECOND (each 0 or 1)\n",
         "capture"},
        {{"nav-set", "speed=3"}, "zvtctl: nav-set has no navigation field 'speed'\n", "nav-set"},
        {{"nav-set", "flip_x=1", "flip_x=2"}, "zvtctl: nav-set sets flip_x twice\n", "nav-set"},
        {{"nav-set", "flip_x=yes"},
         "zvtctl: nav-set expects FIELD=VALUE with a 32-bit integer, not 'flip_x=yes'\n",
         "nav-set"},
        {{"nav-enable", "maybe"}, "zvtctl: nav-enable expects on or off\n", "nav-enable"},
        {{"subscribe", "0", "frames"}, "zvtctl: subscribe expects N DIR (N from 1 to 1000000)\n",
         "subscribe"},
        {{"legacy-upgrade", "a", "2147483648", "c"},
         "zvtctl: legacy-upgrade expects DATA VALUE PATH [CAPACITY] (CAPACITY from 0 to 4096, "
         "default 5)\n",
         "legacy-upgrade"},
    };
    for (const Usage &usage : cases) {
        SCOPED_TRACE(join(usage.args));
        Args argv = {zvtctl_path()};
        argv.insert(argv.end(), usage.args.begin(), usage.args.end());
        const Finished finished = run(argv);
        const std::string hint =
            usage.subcommand == nullptr
                ? " (see 'zvtctl --help')\n"
                : " (see 'zvtctl help " + std::string(usage.subcommand) + "')\n";
        EXPECT_EQ(finished.exit_code, 2);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, usage.err.substr(0, usage.err.size() - 1) + hint);
    }
    const Finished help = run({zvtctl_path(), "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("usage: zvtctl [OPTION...] SUBCOMMAND [ARG...]\n", 0), 0u);
    EXPECT_NE(help.out.find("\n  legacy-upgrade "), std::string::npos);
}

TEST(Zvtctl, NoDaemonExitsWithThree) {
    zvt_test::TempDir dir;
    // A socket file that nobody listens on any more.
    const std::string stale = dir.path("stale");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    close(fd);

    const std::string missing = dir.path("missing");
    Finished finished = zvtctl(missing, {"selftest"});
    EXPECT_EQ(finished.exit_code, 3);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "zvtctl: cannot connect to the daemon at " + missing +
                                ": No such file or directory\n");

    // A regular file is no socket, as the simulator says of it.
    const std::string file = dir.path("file");
    write_file(file, "notes");
    finished = zvtctl(file, {"selftest"});
    EXPECT_EQ(finished.exit_code, 3);
    EXPECT_EQ(finished.err, "zvtctl: cannot connect to the daemon at " + file + ": not a socket\n");

    finished = run({zvtctl_path(), "--json", "--socket", stale, "sensor-info"});
    EXPECT_EQ(finished.exit_code, 3);
    EXPECT_EQ(finished.err,
              "zvtctl: cannot connect to the daemon at " + stale + ": Connection refused\n");
    EXPECT_EQ(finished.out, "{\"tool\":\"zvtctl\",\"subcommand\":\"sensor-info\",\"ok\":false,\"exit_code\":3,"
                            "\"reason\":\"no-connection\",\"records\":[],"
                            "\"error\":\"cannot connect to the daemon at " + stale +
                                ": Connection refused\"}\n");
}

// One wait and what ends it. ready matters only for signals: it names the sign that zvtctl has
// reached the wait in question, and is left empty where the timeout does the work.
struct Interruption {
    const char *name;
    Args options;         // the simulator's
    Args args;            // zvtctl's
    std::string ready;    // the simulator's log line after which zvtctl is waiting, or, when it
                          // starts with "zvtctl:", the rest in zvtctl's own output
    int signal_number;    // 0: the timeout ends the wait
    int exit_code;
    std::string out;
    std::string err;
};

// Ctrl-C (SIGINT), SIGTERM and the timeout end the wait in progress through the library's cancel:
// zvtctl exits at once with its message, and the daemon sees the client go.
TEST(Zvtctl, SignalsAndTimeoutsEndAWaitCleanly) {
    zvt_test::TempDir dir;
    // The first frame comes at once, the second only after 100 s. The subscription is stopped
    // on the way out.
    const std::string first_frame =
        "start-imagesubscription: OK\nevent ZVTE_CB_IMAGESUBSCRIPTIONRESULT:\n  image_state: 1\n"
        "  sequence: 0\n  images_blob_bytes: 20484\n"
        "  dead_pixel_byte_list: 1b1b5d2e35546d690f814a92\n"
        "  dead_pixels: [27,27],[93,46],[53,84],[109,105],[15,129],[74,146]\n  file: \"" +
        dir.path("frame-0000.png") + "\"\n  dead_pixels_file: \"" +
        dir.path("frame-0000.dead.txt") + "\"\nstop-imagesubscription: OK\n";
    const std::vector<Interruption> cases = {
        {"Ctrl-C during a command", {"--fault", "selftest=stall"}, {"--timeout", "0", "selftest"},
         "fault stall on selftest", SIGINT, 130, "",
         "zvtctl: interrupted by SIGINT while waiting for the response to selftest\n"},
        {"SIGTERM during a command", {"--fault", "get-sensor-info=stall"}, {"sensor-info"},
         "fault stall on get-sensor-info", SIGTERM, 143, "",
         "zvtctl: interrupted by SIGTERM while waiting for the response to get-sensor-info\n"},
        {"Ctrl-C during an event wait", {"--frame-rate", "0.01"},
         {"--timeout", "0", "subscribe", "--force", "2", dir.path("")}, "zvtctl:  sequence: 0\n", SIGINT, 130,
         first_frame,
         "zvtctl: interrupted by SIGINT while waiting for ZVTE_CB_IMAGESUBSCRIPTIONRESULT\n"},
        {"timeout during a command", {"--fault", "selftest=stall"}, {"--timeout", "0.5", "selftest"},
         "", 0, 4, "",
         "zvtctl: timed out after 0.5 s while waiting for the response to selftest\n"},
        {"timeout during an event wait", {"--frame-rate", "0.01"},
         {"--timeout", "1", "subscribe", "--force", "2", dir.path("")}, "", 0, 4, first_frame,
         "zvtctl: timed out after 1 s while waiting for ZVTE_CB_IMAGESUBSCRIPTIONRESULT\n"},
    };
    for (const Interruption &c : cases) {
        SCOPED_TRACE(c.name);
        Simulator simulator(c.options);
        Args argv = {zvtctl_path(), "--socket", simulator.socket_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process client(argv);
        const auto start = std::chrono::steady_clock::now();
        if (c.signal_number != 0) {
            const std::string own = "zvtctl:";
            if (c.ready.compare(0, own.size(), own) == 0) {
                ASSERT_TRUE(client.wait_for_output(c.ready.substr(own.size()), 10));
            } else {
                ASSERT_TRUE(simulator.wait_for_log(c.ready));
            }
            client.signal(c.signal_number);
        }
        ASSERT_TRUE(client.wait(5)) << "zvtctl did not end";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(client.exit_code(), c.exit_code);
        EXPECT_EQ(client.out(), c.out);
        EXPECT_EQ(client.err(), c.err);
        if (c.out.find("start-imagesubscription: OK") != std::string::npos) {
            EXPECT_TRUE(simulator.wait_for_log(": command stop-imagesubscription (13)"));
        }
        EXPECT_TRUE(simulator.wait_for_log("client 1 disconnected"));
    }
}

// While the simulator serves another client, a connection waits for the event channel; the
// timeout ends that wait too.
TEST(Zvtctl, TimeoutWhileTheDaemonServesAnotherClient) {
    Simulator simulator;
    // Holds its connection until the end of the test, which keeps the simulator busy with this
    // client.
    WireClient other(simulator.socket_path());
    ASSERT_TRUE(other.connected());
    const Finished finished =
        run({zvtctl_path(), "--timeout", "0.5", "--socket", simulator.socket_path(), "selftest"});
    // 4 and not 3: the daemon is there, it just does not get round to this client. stdout is empty
    // because selftest was never sent.
    EXPECT_EQ(finished.exit_code, 4);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "zvtctl: timed out after 0.5 s while connecting to the daemon at " +
                                simulator.socket_path() + " (is it serving another client?)\n");
}

}  // namespace
}  // namespace zvt_tools_test
