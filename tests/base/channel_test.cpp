/*
 * Tests bounded, unbounded, rendezvous and oneshot channels for capacity, order, timeouts and
 * disconnect reporting. A send that succeeds returns a value that tests false; a refused send
 * returns a SendError.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace tov {

TEST(Channel, BoundedRefusesWhenFullAndReportsDisconnects) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  // Capacity 2 takes exactly two items; the third is refused as Full instead of blocking.
  EXPECT_EQ(tx.try_send(3), SendError::Full);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  // Once the sender is gone and the queue is drained, Empty turns into Disconnected.
  tx.reset();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);

  auto [tx2, rx2] = bounded_channel<int>(1);
  rx2.reset();
  // A dropped receiver makes even a send with free room fail.
  EXPECT_EQ(tx2.try_send(1), SendError::Disconnected);
  EXPECT_TRUE(tx2.is_disconnected());
}

TEST(Channel, ItemsSentBeforeTheSenderLeftAreStillReceived) {
  auto [tx, rx] = unbounded_channel<std::string>();
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(tx.try_send(std::to_string(i)));
  tx.reset();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv().value(), std::to_string(i));
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, RendezvousHandsOverOnlyToAWaitingReceiver) {
  auto [tx, rx] = rendezvous_channel<int>();
  EXPECT_EQ(tx.try_send(1), SendError::Full);  // nobody waiting
  std::thread t([&rx] { EXPECT_EQ(rx.recv().value(), 42); });
  EXPECT_FALSE(tx.send(42));  // returns once taken
  t.join();
}

TEST(Channel, OneshotWithDeadline) {
  auto [tx, rx] = oneshot_channel<int>();
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(20)).error(), RecvError::Timeout);
  std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(10)).value(), 7);
  t.join();
  auto [tx2, rx2] = oneshot_channel<int>();
  // Dropping the sender without sending ends the wait at once with Disconnected, well before the
  // 10 s limit.
  std::thread t2([tx2 = std::move(tx2)]() mutable { tx2.reset(); });
  EXPECT_EQ(rx2.recv_timeout(std::chrono::seconds(10)).error(), RecvError::Disconnected);
  t2.join();
}

TEST(Channel, ManyProducersOneConsumerLosesNothing) {
  auto [tx, rx] = bounded_channel<int>(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 500; ++i) tx.send(p * 1000 + i);
    });
  // Each producer holds its own copy of tx; dropping the original lets the recv loop end only
  // after all four copies are gone.
  tx.reset();
  long sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 2000);
  // Expected sum: 500·1000·(0+1+2+3) = 3,000,000, plus 4·(0+…+499) = 4·124,750 = 499,000, giving
  // 3,499,000.
  long expect = 0;
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 500; ++i) expect += p * 1000 + i;
  EXPECT_EQ(sum, expect);
}

}  // namespace tov
