// Test-only LD_PRELOAD shim: pthread_create fails with EAGAIN while the file
// named by TARVIM_TEST_REFUSE_THREADS exists, so a test can make one thread
// start fail at a moment of its choosing.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int
pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
               void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* flag = std::getenv("TARVIM_TEST_REFUSE_THREADS");
  if (flag != nullptr && access(flag, F_OK) == 0) return EAGAIN;
  return real(thread, attributes, start, argument);
}
