/*
 * An atomic flag shared by the whole process decides whether the pthread_create defined here
 * refuses or forwards.
 */
#include "tests/support/thread_failure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> failing{false};

}  // namespace

namespace drumo::testing {

void FailThreadCreation(bool on) { failing.store(on); }

}  // namespace drumo::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  // The error is the return value, as pthread functions report it; errno stays untouched.
  if (failing.load()) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT skips this definition, which would otherwise call itself without end; the static
  // keeps the result for later calls.
  static Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}
