// Helpers of the tests that drive coroutines: running them to their end or on several threads,
// waiting for their outcome, catching typed errors.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo::test {

/// Runs `operation` on `io` until the io_context has no work left; rethrows its failure.
template <class T>
T runToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
    std::optional<T> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T result) {
        failure = error;
        if (!error) value = std::move(result);
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

inline void runToEnd(boost::asio::io_context& io, boost::asio::awaitable<void> operation) {
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error) { failure = error; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
}

/// Runs the coroutine that the callable `body` returns; co_spawn keeps the callable (and its
/// captures) alive until the coroutine ends. Stops `io` when the body ends, so an operation
/// that a fault left waiting fails the test's expectations instead of hanging it.
template <class F>
void runBody(boost::asio::io_context& io, F body) {
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr error) {
        failure = error;
        io.stop();
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
}

/// The outcome of an operation started with `launch`, readable from any thread.
template <class T>
class Pending {
public:
    [[nodiscard]] bool done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    [[nodiscard]] std::optional<T> value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    [[nodiscard]] std::exception_ptr error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    void set(std::exception_ptr error, std::optional<T> value) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        value_ = std::move(value);
        done_ = true;
    }

private:
    mutable std::mutex mutex_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
};

/// Starts `operation` on `executor` and returns where its outcome will be.
template <class T, class Executor>
std::shared_ptr<Pending<T>> launch(const Executor& executor, boost::asio::awaitable<T> operation) {
    auto pending = std::make_shared<Pending<T>>();
    boost::asio::co_spawn(executor, std::move(operation), [pending](std::exception_ptr error, T value) {
        if (error) {
            pending->set(error, std::nullopt);
        } else {
            pending->set(nullptr, std::move(value));
        }
    });
    return pending;
}

template <class Executor>
std::shared_ptr<Pending<bool>> launch(const Executor& executor, boost::asio::awaitable<void> operation) {
    auto pending = std::make_shared<Pending<bool>>();
    boost::asio::co_spawn(executor, std::move(operation),
                          [pending](std::exception_ptr error) { pending->set(error, error ? std::nullopt : std::optional(true)); });
    return pending;
}

/// Waits on the calling thread until `done()` holds; false when `limit` passed first.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// The error of type E that `body` throws; nothing when it throws none (another type fails
/// the test by escaping).
template <class E>
std::optional<E> errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

/// The error of type E inside `failure`; nothing for no failure or another type.
template <class E>
std::optional<E> errorIn(const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

/// Waits on the calling coroutine's executor until `done()` holds, checking every few
/// milliseconds; false when `limit` passed first.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(5));
        auto waited = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(waited);
    }
    co_return true;
}

/// An io_context run by `count` threads until it runs out of work.
class ThreadPoolRun {
public:
    ThreadPoolRun(boost::asio::io_context& io, int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([&io] { io.run(); });
    }
    ~ThreadPoolRun() { join(); }
    ThreadPoolRun(const ThreadPoolRun&) = delete;
    ThreadPoolRun& operator=(const ThreadPoolRun&) = delete;
    void join() {
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    std::vector<std::thread> threads_;
};

/// Collects the failures of spawned coroutines, from any thread.
class Failures {
public:
    auto handler() {
        return [this](std::exception_ptr error) { record(error); };
    }
    void record(std::exception_ptr error) {
        if (!error) return;
        std::lock_guard lock(mutex_);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            texts_.emplace_back(thrown.what());
        }
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

/// Runs `io` on `count` threads until it runs out of work.
inline void runOnThreads(boost::asio::io_context& io, int count) { ThreadPoolRun(io, count).join(); }

}  // namespace kelo::test
