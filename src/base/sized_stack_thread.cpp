/*
 * Starts a thread with a chosen stack size, joins it, and carries an exception from the work back
 * to the caller through a Work record shared by both threads.
 */
#include "base/sized_stack_thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace tarn_wick {

namespace {
struct Work {
    // A reference is enough, since the caller stays in the join until the body has ended.
    const std::function<void()>& body;
    std::exception_ptr failure;
};

void* run_work(void* argument) {
    auto& work = *static_cast<Work*>(argument);
    try {
        work.body();
    } catch (...) {
        // An exception that left the thread's start function would terminate the process, so it is
        // stored here.
        work.failure = std::current_exception();
    }
    return nullptr;
}

void check(int code, const char* what) {
    if (code != 0) throw std::system_error(code, std::generic_category(), what);
}

pthread_t start_thread(std::size_t stack_bytes, Work& work) {
    pthread_attr_t attributes;
    check(pthread_attr_init(&attributes), "pthread_attr_init");
    pthread_t thread{};
    int code = pthread_attr_setstacksize(&attributes, stack_bytes);
    // The first failure is kept in code, so the attributes are destroyed before check throws.
    if (code == 0) code = pthread_create(&thread, &attributes, run_work, &work);
    pthread_attr_destroy(&attributes);
    check(code, "failed to spawn thread");
    return thread;
}
}  // namespace

void run_with_stack_size(std::size_t stack_bytes, const std::function<void()>& body) {
    Work work{body, nullptr};
    pthread_join(start_thread(stack_bytes, work), nullptr);
    if (work.failure) std::rethrow_exception(work.failure);
}

}  // namespace tarn_wick
