// Loaded with LD_PRELOAD into a program under test, it stands in for a
// system that refuses new threads (the address space too short for another
// stack, a container's process limit reached):
// - CINDRAL_TEST_THREAD_STARTS=N lets N threads start, then refuses every
//   further start with EAGAIN, as the system does;
// - CINDRAL_TEST_THREAD_COUNT=path keeps in path the number of threads
//   started so far and the number refused ("<started> <refused>"), so a test
//   can sweep N over every start a command makes and see whether a round had
//   a start refused.
// Only the process it was loaded into is affected: the variables are taken out
// of its environment at load time, so the programs it starts run as usual,
// and a forked child (which keeps the library) starts its threads freely.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long g_allowed = -1;  // -1: no limit
long g_started = 0;   // guarded by g_mu
long g_refused = 0;   // guarded by g_mu
int g_count_fd = -1;
pid_t g_owner = 0;
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;

__attribute__((constructor)) void Init() {
  if (const char* n = getenv("CINDRAL_TEST_THREAD_STARTS"); n && *n) g_allowed = strtol(n, nullptr, 10);
  if (const char* path = getenv("CINDRAL_TEST_THREAD_COUNT"); path && *path) {
    g_count_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  g_owner = getpid();
  unsetenv("CINDRAL_TEST_THREAD_STARTS");
  unsetenv("CINDRAL_TEST_THREAD_COUNT");
}

CreateFn Real() {
  static CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

// Under g_mu.
void Note() {
  if (g_count_fd < 0) return;
  char text[64];
  const int n = snprintf(text, sizeof text, "%ld %ld\n", g_started, g_refused);
  // Both figures only grow, so each write covers the one before.
  if (n > 0 && pwrite(g_count_fd, text, static_cast<size_t>(n), 0) < 0) {
  }
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  if (getpid() != g_owner) return Real()(thread, attr, start, arg);
  pthread_mutex_lock(&g_mu);
  int rc = EAGAIN;
  if (g_allowed < 0 || g_started < g_allowed) rc = Real()(thread, attr, start, arg);
  if (rc == 0) ++g_started;
  else ++g_refused;
  Note();
  pthread_mutex_unlock(&g_mu);
  return rc;
}
