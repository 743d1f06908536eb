/*
 * Checks that work handed to entry::on_context_thread runs on a separate thread with a large
 * enough stack, and that an exception there comes back as an error value.
 */
#include <pthread.h>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/entry.h"

TEST(ContextThread, RunsOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    const auto caller = pthread_self();
    auto done = entry::on_context_thread([&] {
        pthread_attr_t attributes;
        // A failed ASSERT leaves just the lambda; stack then stays 0 and the size check below
        // fails too.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        other_thread = !pthread_equal(pthread_self(), caller);
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, entry::CONTEXT_STACK_SIZE);
}

TEST(ContextThread, AFailureWhileBuildingIsReportedThroughTheJoin) {
    auto done = entry::on_context_thread([] { throw std::runtime_error("allocation failed"); });
    ASSERT_FALSE(done.has_value());
    // The exception's own text is not passed on.
    EXPECT_EQ(done.error(), "the generated context panicked during creation");
}
