// The worker's batch of backend requests: they go on only after the work
// queued before the batch began, one right after the other in the order they
// joined, and a request that joins while a batch goes on waits for the next.
#include "outbound/request_batch.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace junction::outbound {
namespace {

namespace asio = boost::asio;

TEST(RequestBatchTest, RequestsGoOnTogetherAfterTheQueuedWork) {
    asio::io_context context;
    auto& batch = RequestBatch::of(context);
    std::string order;
    auto request = [&](char name, bool joinsAgain) -> asio::awaitable<void> {
        co_await batch.join(context.get_executor());
        order += name;
        if (!joinsAgain) co_return;
        co_await batch.join(context.get_executor());
        order += static_cast<char>(name + 'A' - 'a');
    };
    // a joins first: the batch begins, and its release is queued behind 1,
    // b and 2, queued before. b joins meanwhile, and so does c, which 2
    // starts; 3, queued after the batch began, waits for it.
    asio::co_spawn(context, request('a', true), asio::detached);
    asio::post(context, [&] { order += '1'; });
    asio::co_spawn(context, request('b', false), asio::detached);
    asio::post(context, [&] {
        order += '2';
        asio::co_spawn(context, request('c', false), asio::detached);
        asio::post(context, [&] { order += '3'; });
    });
    context.run();
    // a's second request, made while the batch went on, is in the next one.
    EXPECT_EQ(order, "12abc3A");
}

}  // namespace
}  // namespace junction::outbound
