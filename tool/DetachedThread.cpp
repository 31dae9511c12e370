/*
 * Wraps pthread creation so that a failure at any step comes back as 0.
 */
#include "tool/DetachedThread.h"

#include <pthread.h>

int StartDetachedThread(void* (*body)(void*), void* argument, size_t stackSize) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  pthread_t thread;
  // The chain stops at the first failure, so no thread runs joinable or with another stack size.
  int created = pthread_attr_setstacksize(&attributes, stackSize) == 0 &&
                pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                pthread_create(&thread, &attributes, body, argument) == 0;
  pthread_attr_destroy(&attributes);
  return created;
}
