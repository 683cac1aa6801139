/* A file-system layer that fails on request, for the fault tests: preloaded (LD_PRELOAD) into a
 * test process, it passes every write, fsync, fdatasync and rename to the C library unless the
 * process armed it with vorna_fail_io(); then each of the chosen calls on a path that contains
 * the chosen text fails with the chosen errno (ENOSPC, EIO ...) and does nothing.
 *
 *   void vorna_fail_io(const char* path_part, unsigned calls, int error);  // arm; NULL disarms
 *   unsigned vorna_fail_io_hits(void);     // calls failed since the last arming
 *
 * The test finds both with dlsym(RTLD_DEFAULT, ...). Any thread may call anything here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { FAIL_WRITE = 1, FAIL_FSYNC = 2, FAIL_RENAME = 4 };

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char armed_part[4096];
static unsigned armed_calls;
static int armed_error;
static atomic_uint hits;

void vorna_fail_io(const char* path_part, unsigned calls, int error) {
  pthread_mutex_lock(&mu);
  if (path_part && strlen(path_part) < sizeof armed_part) {
    strcpy(armed_part, path_part);
    armed_calls = calls;
    armed_error = error;
    atomic_store(&hits, 0);
  } else {
    armed_part[0] = 0;
    armed_calls = 0;
  }
  pthread_mutex_unlock(&mu);
}

unsigned vorna_fail_io_hits(void) { return atomic_load(&hits); }

/* The errno to fail with when `call` on `path` is armed, else 0. */
static int planned(unsigned call, const char* path) {
  int error = 0;
  pthread_mutex_lock(&mu);
  if ((armed_calls & call) && armed_part[0] && path && strstr(path, armed_part)) error = armed_error;
  pthread_mutex_unlock(&mu);
  if (error) atomic_fetch_add(&hits, 1);
  return error;
}

static int planned_fd(unsigned call, int fd) {
  pthread_mutex_lock(&mu);
  const int any = (armed_calls & call) && armed_part[0];
  pthread_mutex_unlock(&mu);
  if (!any) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  return planned(call, path);
}

#define NEXT(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void* buf, size_t count) {
  const int error = planned_fd(FAIL_WRITE, fd);
  if (error) {
    errno = error;
    return -1;
  }
  return NEXT("write", ssize_t (*)(int, const void*, size_t))(fd, buf, count);
}

int fsync(int fd) {
  const int error = planned_fd(FAIL_FSYNC, fd);
  if (error) {
    errno = error;
    return -1;
  }
  return NEXT("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
  const int error = planned_fd(FAIL_FSYNC, fd);
  if (error) {
    errno = error;
    return -1;
  }
  return NEXT("fdatasync", int (*)(int))(fd);
}

int rename(const char* from, const char* to) {
  int error = planned(FAIL_RENAME, to);
  if (!error) error = planned(FAIL_RENAME, from);
  if (error) {
    errno = error;
    return -1;
  }
  return NEXT("rename", int (*)(const char*, const char*))(from, to);
}
