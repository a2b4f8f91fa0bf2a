// The descriptor-passing message as the library hands it to the kernel. sendmsg and recvmsg are
// interposed here (the executable's definitions win over libc's for the library), recorded, and
// forwarded to libc.

#include <dlfcn.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zvte_socket.h"

using namespace zvt_test;

namespace {

// The -1 defaults are values no call has set, so a message without a control header cannot pass
// for one with level or type 0. Apart from calls, each field holds only the latest value stored.
struct Recorded {
    int calls = 0;
    size_t iov_length = 0;
    size_t iovlen = 0;
    size_t controllen = 0;
    size_t cmsg_len = 0;
    int cmsg_level = -1;
    int cmsg_type = -1;
    int flags = -1;
    bool named_peer = false;
};
// Nothing resets these, so calls adds up over the whole process; the test's exact count of 1
// relies on no earlier descriptor message.
Recorded g_sent, g_received;

// RTLD_NEXT starts the search after this executable, so it skips the definitions below; finding
// those instead would make them call themselves without end.
template <typename Fn>
Fn next_definition(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// C linkage and default visibility give the dynamic linker the plain symbol name to bind the
// library's call to.
extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
    static auto real = next_definition<ssize_t (*)(int, const msghdr *, int)>("sendmsg");
    g_sent.calls++;
    g_sent.iovlen = msg->msg_iovlen;
    g_sent.iov_length = msg->msg_iovlen ? msg->msg_iov[0].iov_len : 0;
    g_sent.controllen = msg->msg_controllen;
    g_sent.named_peer = msg->msg_name != nullptr || msg->msg_namelen != 0;
    g_sent.flags = flags;
    // CMSG_FIRSTHDR gives null when the control length is too short for a header, and the cmsg
    // fields then keep their earlier values.
    if (const cmsghdr *cmsg = CMSG_FIRSTHDR(msg)) {
        g_sent.cmsg_len = cmsg->cmsg_len;
        g_sent.cmsg_level = cmsg->cmsg_level;
        g_sent.cmsg_type = cmsg->cmsg_type;
    }
    return real(fd, msg, flags);
}

extern "C" __attribute__((visibility("default"))) ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
    static auto real = next_definition<ssize_t (*)(int, msghdr *, int)>("recvmsg");
    g_received.calls++;
    g_received.iovlen = msg->msg_iovlen;
    g_received.iov_length = msg->msg_iovlen ? msg->msg_iov[0].iov_len : 0;
    // Must be read before forwarding: the kernel overwrites msg_controllen with the length it
    // actually delivered.
    g_received.controllen = msg->msg_controllen;
    g_received.named_peer = msg->msg_name != nullptr || msg->msg_namelen != 0;
    g_received.flags = flags;
    return real(fd, msg, flags);
}

TEST(DescriptorMessage, ControlSizesAreOneDescriptorSentAndOneOffered) {
    SocketPair pair, passed;
    zvte_socket_t *sender = zvte_socket_from_sockfd(pair.release_a());
    zvte_socket_t *receiver = zvte_socket_from_sockfd(pair.release_b());
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);

    ASSERT_EQ(zvte_socket_send_fd(sender, passed.a), 0);
    const int fd = zvte_socket_recv_fd(receiver);
    ASSERT_GE(fd, 0);
    // Receiving installs a new descriptor in this process, separate from passed.a, so it needs its
    // own close.
    close(fd);

    // On LP64 a control header is 16 bytes: 20 = header and one descriptor, 24 = its aligned space.
    const size_t expected_sent = sizeof(void *) == 8 ? 20 : 16;
    // On 32-bit the header is 12 bytes, and 12 + 4 = 16 is already aligned, so both sizes agree.
    const size_t expected_offered = sizeof(void *) == 8 ? 24 : 16;
    EXPECT_EQ(g_sent.calls, 1);
    EXPECT_EQ(g_sent.iovlen, 1u);
    EXPECT_EQ(g_sent.iov_length, 1u);
    EXPECT_EQ(g_sent.controllen, expected_sent);
    EXPECT_EQ(g_sent.cmsg_len, expected_sent);
    EXPECT_EQ(g_sent.cmsg_level, SOL_SOCKET);
    EXPECT_EQ(g_sent.cmsg_type, SCM_RIGHTS);
    EXPECT_EQ(g_sent.flags, MSG_NOSIGNAL);
    EXPECT_FALSE(g_sent.named_peer);

    EXPECT_EQ(g_received.calls, 1);
    EXPECT_EQ(g_received.iovlen, 1u);
    EXPECT_EQ(g_received.iov_length, 1u);
    EXPECT_EQ(g_received.controllen, expected_offered);
    // The received descriptor is close-on-exec from the moment it arrives.
    EXPECT_EQ(g_received.flags, MSG_CMSG_CLOEXEC);
    EXPECT_FALSE(g_received.named_peer);

    zvte_socket_delete(sender);
    zvte_socket_delete(receiver);
}
