// The readiness message: which NOTIFY_SOCKET values name a socket, and the datagram sent.
#include "service/http/ready_notify.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/notify_socket.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ReadyNotify, AddressOfAPathOrAnAbstractName) {
    const auto path = corvane::notifyAddress("/run/systemd/notify");
    ASSERT_TRUE(path);
    EXPECT_EQ(std::string(path->address.sun_path), "/run/systemd/notify");
    // The path has 19 characters, and its terminating zero is counted as well, which makes 20.
    EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + 20);

    const auto abstract = corvane::notifyAddress("@name");
    ASSERT_TRUE(abstract);
    // The "@" becomes a zero byte, so both strings are built with an explicit length of 5.
    EXPECT_EQ(std::string(abstract->address.sun_path, 5), std::string("\0name", 5));
    // An abstract name has no terminator: the leading zero and the four letters are all that
    // counts. A longer length would name a different socket.
    EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 5);

    // A path needs one byte for its terminator, so at most room - 1 characters fit; an abstract
    // name may fill all of room. The two longest accepted values are tried here, and the refused
    // list holds each of them one byte longer.
    const std::size_t room = sizeof(sockaddr_un{}.sun_path);
    EXPECT_TRUE(corvane::notifyAddress("/" + std::string(room - 2, 'x')));
    EXPECT_TRUE(corvane::notifyAddress("@" + std::string(room - 1, 'x')));
    for (const std::string& refused :
         {std::string(""), std::string("@"), std::string("/"), std::string("relative/notify"),
          std::string("vsock:2:1234"), "/" + std::string(room - 1, 'x'),
          "@" + std::string(room, 'x')}) {
        EXPECT_FALSE(corvane::notifyAddress(refused)) << refused;
    }
}

TEST(ReadyNotify, SendsReadyToTheNamedSocketAndNothingWithoutOne) {
    for (const bool abstract : {false, true}) {
        corvane::testing::notify_socket manager(abstract);
        ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.name.c_str(), 1), 0);
        EXPECT_TRUE(corvane::notifyReady()) << manager.name;
        const auto message = manager.receive(10s);
        ASSERT_TRUE(message) << manager.name;
        EXPECT_EQ(message->text, "READY=1");
        EXPECT_EQ(message->sender, getpid());

        ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
        EXPECT_FALSE(corvane::notifyReady());
        ASSERT_EQ(setenv("NOTIFY_SOCKET", "", 1), 0);
        EXPECT_FALSE(corvane::notifyReady());
        // The one message was taken above, so anything waiting now would come from the two calls
        // that returned false.
        EXPECT_FALSE(manager.receive(0ms)) << "nothing sent without the variable";
        // Keeps the empty value from reaching later tests in this process.
        unsetenv("NOTIFY_SOCKET");
    }
}

}  // namespace
