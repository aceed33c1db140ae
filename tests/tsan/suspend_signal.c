// Why one window test skips under ThreadSanitizer (see docs/testing.md): a thread suspended and
// resumed with one signal, the way JavaScriptCore's collector suspends the threads it scans. The
// handler acknowledges, waits in sigsuspend for the resume signal and acknowledges again; the
// target is busy (not in a blocking call) when the signals arrive, so the sanitizer defers them.
// Without the sanitizer every round is answered; with it (GCC 12 and clang 16 alike) the target
// keeps every signal blocked after the first round, and the next suspend signal stays pending:
//
//   gcc -O1 -fsanitize=thread -pthread tests/tsan/suspend_signal.c -o /tmp/suspend && /tmp/suspend
//   round 1: the suspend signal is never answered
//   SigPnd: 0000000000000200
//   SigBlk: fffffffe7ffbfeff
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <errno.h>
#include <unistd.h>

static sem_t ack;
static atomic_int suspend_count;
static atomic_int done;

static void handler(int sig) {
  (void)sig;
  const int saved = errno;
  if (!atomic_load(&suspend_count)) {  // the resume signal only ends sigsuspend
    sem_post(&ack);
    sigset_t wait_for;
    sigfillset(&wait_for);
    sigdelset(&wait_for, SIGUSR1);
    sigsuspend(&wait_for);
    sem_post(&ack);
  }
  errno = saved;
}

// The target thread's blocked and pending signals, as the kernel has them.
static void show_target(void) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/self/task/%d/status", (int)getpid());
  FILE* f = fopen(path, "r");
  while (f && fgets(line, sizeof line, f))
    if (!strncmp(line, "SigBlk", 6) || !strncmp(line, "SigPnd", 6)) fputs(line, stdout);
  if (f) fclose(f);
}

static int wait_ack(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += 5;
  return sem_timedwait(&ack, &t);
}

static void* collector(void* arg) {
  pthread_t target = *(pthread_t*)arg;
  for (int i = 0; i < 2000; ++i) {
    pthread_kill(target, SIGUSR1);  // suspend
    if (wait_ack()) { printf("round %d: the suspend signal is never answered\n", i); show_target(); exit(1); }
    atomic_store(&suspend_count, 1);
    pthread_kill(target, SIGUSR1);  // resume
    if (wait_ack()) { printf("round %d: the resume signal is never answered\n", i); exit(1); }
    atomic_store(&suspend_count, 0);
  }
  atomic_store(&done, 1);
  return NULL;
}

int main(void) {
  sem_init(&ack, 0, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, NULL);
  pthread_t self = pthread_self(), thread;
  pthread_create(&thread, NULL, collector, &self);
  while (!atomic_load(&done)) {
    for (volatile int i = 0; i < 10000; ++i) {
    }
    free(malloc(16));  // an intercepted call, where deferred signals are handled
  }
  pthread_join(thread, NULL);
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, NULL, &now);
  printf("all rounds answered; SIGUSR1 %s\n", sigismember(&now, SIGUSR1) ? "blocked" : "unblocked");
  return 0;
}
