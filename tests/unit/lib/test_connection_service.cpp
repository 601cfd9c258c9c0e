// The connection service's pieces that engines build on: the waiter, typed
// caches, the line channel, listening sockets and UDP sockets, all on
// loopback.
#include <gtest/gtest.h>
#include <zarn/zarn.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/caches.h"
#include "core/poll_waiter.h"
#include "core/transfer.h"
#include "net/address.h"
#include "net/connect.h"
#include "net/line_channel.h"
#include "net/listener.h"
#include "net/udp.h"

namespace {

using zarn::net::Address;
using zarn::net::Connection;

// Holds what a Transfer is built from, so that a test can set up options, caches or the pause
// state before its first call to transfer().
class ServiceTest : public ::testing::Test {
 protected:
  // Connects the buffer before any transfer exists, so that the "<< error" in the tests can print
  // the reason for a failure.
  void SetUp() override { opts.error_buffer = error; }
  zarn::Transfer& transfer() {
    if (!t) t = std::make_unique<zarn::Transfer>(nullptr, opts, info, caches, pause, nullptr,
                                                 &waiter);
    return *t;
  }
  // Port 0 lets the system pick a free port, which the tests read back after binding.
  Address loopback(int port = 0) {
    Address a;
    zarn::net::parse_ip("127.0.0.1", port, a);
    return a;
  }

  zarn::Options opts;
  zarn::TransferInfo info;
  zarn::Caches caches;
  zarn::PauseState pause;
  zarn::PollWaiter waiter;
  // Declared after the objects it is built from; members are destroyed in reverse order, so the
  // transfer goes before them.
  std::unique_ptr<zarn::Transfer> t;
  char error[ZARN_ERROR_SIZE] = "";
};

// Counts its close calls through a pointer into the test; a null pointer means nobody is counting.
struct CountingSlot : zarn::CacheSlot {
  int value = 0;
  int* closed = nullptr;
  void on_handle_close(zarn::Transfer&) override {
    if (closed) ++*closed;
  }
};
struct OtherSlot : zarn::CacheSlot {
  std::string text;
};

TEST_F(ServiceTest, CachesKeepOneSlotPerTypeAndCloseEach) {
  // get() creates the slot on first use and afterwards returns the same one, so the 7 is still
  // there after another type has been added.
  caches.get<CountingSlot>().value = 7;
  caches.get<OtherSlot>().text = "kept";
  EXPECT_EQ(caches.get<CountingSlot>().value, 7);
  EXPECT_EQ(caches.find<OtherSlot>()->text, "kept");
  int closed = 0;
  caches.get<CountingSlot>().closed = &closed;
  caches.close_all(transfer());
  EXPECT_EQ(closed, 1);
  caches.drop<OtherSlot>();
  // find() never creates, so a dropped slot shows up as null.
  EXPECT_EQ(caches.find<OtherSlot>(), nullptr);
}

TEST_F(ServiceTest, WakeFromAnotherThreadEndsAPauseAtOnce) {
  pause.recv = true;
  std::thread resumer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag is cleared before the wake-up; the other way round the waiter could wake, still see
    // the pause and wait again.
    pause.recv = false;
    waiter.wake();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(transfer().wait_unpaused(pause.recv), ZARNE_OK);
  // Needed on the way out, as destroying a thread that is still joinable ends the process.
  resumer.join();
  // Well under one wait slice (a second): the wake-up ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST_F(ServiceTest, LineChannelSplitsRepliesAndKeepsWhatFollows) {
  std::unique_ptr<zarn::net::Listener> listener;
  ASSERT_EQ(zarn::net::Listener::open(transfer(), loopback(), 0, 0, listener), ZARNE_OK) << error;
  std::unique_ptr<Connection> client;
  // Connecting before accept() works on one thread because the system completes the handshake in
  // the listen queue.
  ASSERT_EQ(zarn::net::open_tcp(transfer(), "127.0.0.1", listener->local().port(), client),
            ZARNE_OK)
      << error;
  std::unique_ptr<Connection> server;
  // Starts as true, so the check below proves that accept() wrote it.
  bool timed_out = true;
  ASSERT_EQ(listener->accept(transfer(), 2000, "test", server, timed_out), ZARNE_OK) << error;
  ASSERT_FALSE(timed_out);

  // The second argument bounds the length of a line, here 32 bytes.
  zarn::net::LineChannel lines(*client, 32);
  // The first 15 bytes carry one whole line and the start of the next, which the channel must hold
  // until the rest arrives.
  ASSERT_EQ(server->send_all(transfer(), "220-first\r\n220 ", 15), ZARNE_OK);
  std::string line;
  bool closed = false;
  ASSERT_EQ(lines.read_line(transfer(), line, closed), ZARNE_OK);
  EXPECT_EQ(line, "220-first");
  // Completes the held "220 " to "220 done", ended by a bare LF, and sends five bytes beyond the
  // line.
  ASSERT_EQ(server->send_all(transfer(), "done\nextra", 10), ZARNE_OK);
  ASSERT_EQ(lines.read_line(transfer(), line, closed), ZARNE_OK);
  EXPECT_EQ(line, "220 done");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string rest;
  // Those five bytes may already sit in the channel, so a raw read must take what is buffered
  // before it turns to the socket.
  ASSERT_EQ(lines.read_exact(transfer(), 5, rest, closed), ZARNE_OK);
  EXPECT_EQ(rest, "extra");
  EXPECT_EQ(lines.buffered(), 0u);

  // 40 bytes without a line end pass the limit of 32, and the channel reports an error instead of
  // collecting more.
  std::string too_long(40, 'x');
  ASSERT_EQ(server->send_all(transfer(), too_long.data(), too_long.size()), ZARNE_OK);
  EXPECT_EQ(lines.read_line(transfer(), line, closed), ZARNE_WEIRD_SERVER_REPLY);
}

TEST_F(ServiceTest, AcceptAndReceiveGiveUpAfterTheirTimeOut) {
  std::unique_ptr<zarn::net::Listener> listener;
  ASSERT_EQ(zarn::net::Listener::open(transfer(), loopback(), 0, 0, listener), ZARNE_OK);
  std::unique_ptr<Connection> none;
  bool timed_out = false;
  // Running out of time is no error here: the call returns ZARNE_OK and says so through timed_out.
  ASSERT_EQ(listener->accept(transfer(), 50, "test", none, timed_out), ZARNE_OK);
  EXPECT_TRUE(timed_out);

  std::unique_ptr<zarn::net::UdpSocket> udp;
  ASSERT_EQ(zarn::net::UdpSocket::open(transfer(), "127.0.0.1", 9, udp), ZARNE_OK) << error;
  char buffer[16];
  // Starts at 1, so the 0 below shows that receive() resets the count when nothing came.
  size_t got = 1;
  Address from;
  ASSERT_EQ(udp->receive(transfer(), buffer, sizeof buffer, 50, got, from, timed_out), ZARNE_OK);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(got, 0u);
}

TEST_F(ServiceTest, UdpDatagramsGoBothWays) {
  int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  Address bound = loopback();
  ASSERT_EQ(::bind(peer, bound.sa(), bound.length), 0);
  // Overwrites bound with the real address; until then its port is still 0.
  zarn::net::local_address(peer, bound);
  std::unique_ptr<zarn::net::UdpSocket> udp;
  ASSERT_EQ(zarn::net::UdpSocket::open(transfer(), "127.0.0.1", bound.port(), udp), ZARNE_OK);
  ASSERT_EQ(udp->send_to(transfer(), udp->server(), "ping", 4), ZARNE_OK) << error;
  char buffer[16];
  sockaddr_storage sender{};
  socklen_t sender_length = sizeof sender;
  // The sender's address is taken from the datagram, as the client's own port was picked by the
  // system. sender_length must hold the buffer size on entry.
  ASSERT_EQ(::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender),
                       &sender_length), 4);
  ASSERT_EQ(::sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&sender), sender_length), 4);
  size_t got = 0;
  bool timed_out = true;
  Address from;
  ASSERT_EQ(udp->receive(transfer(), buffer, sizeof buffer, 2000, got, from, timed_out),
            ZARNE_OK);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(std::string(buffer, got), "pong");
  // The reply is attributed to the peer's port, the one the client sent to.
  EXPECT_EQ(from.port(), bound.port());
  ::close(peer);
}

}  // namespace
