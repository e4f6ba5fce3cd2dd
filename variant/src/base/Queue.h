// Bounded blocking FIFO of item pointers shared by threads. Pushing null
// closes it; a closed queue still hands out what it holds, and pop returns
// null only once it is closed and empty.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

template <class T>
class Queue {
public:
    explicit Queue(uint32_t capacity) : capacity(capacity) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void push(T* item) {
        std::unique_lock<std::mutex> lk(lock);
        if (closed) return;
        if (!item) {
            closed = true;
            // Producers waiting for room must not sleep on a closed queue.
            notFull.notify_all();
            notEmpty.notify_all();
            return;
        }
        notFull.wait(lk, [&] { return items.size() < capacity || closed; });
        if (closed) return;
        items.push_back(item);
        notEmpty.notify_one();
    }

    T* pop() {
        std::unique_lock<std::mutex> lk(lock);
        while (items.empty()) {
            if (closed) return nullptr;
            notEmpty.wait(lk);
        }
        T* item = items.front();
        items.pop_front();
        notFull.notify_one();
        return item;
    }

    bool isClosed() {
        std::lock_guard<std::mutex> lk(lock);
        return closed;
    }

private:
    std::deque<T*> items;
    std::mutex lock;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
    uint32_t capacity;
    bool closed = false;
};
