// The one place that changes the BLAS thread count (see OneBlasThread).
#include <pthread.h>

#include <mutex>

#include "lumo_vex/lumo_vex.hpp"

// OpenBLAS's thread control, when the BLAS underneath is OpenBLAS.
extern "C" {
__attribute__((weak)) void openblas_set_num_threads(int threads);
__attribute__((weak)) int openblas_get_num_threads(void);
}

namespace lumo_vex {

namespace {

// A product of at most this many multiply-adds OpenBLAS runs on the calling
// thread alone; one of more than this many takes a few milliseconds on one
// core, which a second thread shares profitably.
constexpr double kCallingThreadTerms = 1 << 18;
constexpr double kOneThreadTerms = 1 << 26;
// friedman1 with 750 points (a 750 x 751 basis) fitted in 0.43 s with one
// OpenBLAS thread and 0.72 s with two on 2 cores.
constexpr double kOneThreadElements = 1 << 20;

bool HaveOpenBlas() {
  return openblas_get_num_threads != nullptr &&
         openblas_set_num_threads != nullptr;
}

std::mutex limits_lock;
int engaged_limits = 0;           // in the whole process
int restored_count = 0;           // what the first engaged limit found
thread_local int own_limits = 0;  // of those, this thread's

void Engage() {
  const std::lock_guard<std::mutex> hold(limits_lock);
  if (engaged_limits++ == 0) {
    restored_count = openblas_get_num_threads();
    openblas_set_num_threads(1);
  }
  ++own_limits;
}

void Release() {
  const std::lock_guard<std::mutex> hold(limits_lock);
  --own_limits;
  if (--engaged_limits == 0) openblas_set_num_threads(restored_count);
}

// fork() copies only the forking thread: the lock is held across it so that
// the child never inherits it locked, and the limits of the parent's other
// threads, which will never end in the child, are dropped there.
void BeforeFork() { limits_lock.lock(); }
void AfterForkInParent() { limits_lock.unlock(); }
void AfterForkInChild() {
  const bool was_engaged = engaged_limits > 0;
  engaged_limits = own_limits;
  if (was_engaged && engaged_limits == 0)
    openblas_set_num_threads(restored_count);
  limits_lock.unlock();
}

void WatchForks() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  });
}

}  // namespace

OneBlasThread::OneBlasThread(bool engaged)
    : engaged_(engaged && HaveOpenBlas()) {
  if (!engaged_) return;
  WatchForks();
  Engage();
}

OneBlasThread::~OneBlasThread() {
  if (engaged_) Release();
}

bool SmallProduct(double multiply_adds) {
  return kCallingThreadTerms < multiply_adds &&
         multiply_adds <= kOneThreadTerms;
}

bool SmallBasis(double rows, double columns) {
  return rows * columns <= kOneThreadElements;
}

}  // namespace lumo_vex
