/* libargon2 on its own: N threads, each hashing one password after another
 * with the server's cost (Argon2id, 64 MiB, 3 passes, 2 lanes) for S
 * seconds. Prints the hashes per second of all threads together. */
#include <argon2.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double seconds;
static long counts[1024];

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void* run(void* arg) {
  long i = (long)arg;
  unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, out[32];
  static const char password[] = "Bench-Passw0rd!";
  double end = now() + seconds;
  while (now() < end) {
    if (argon2id_hash_raw(3, 64 * 1024, 2, password, sizeof password - 1, salt, sizeof salt, out, sizeof out) !=
        ARGON2_OK)
      exit(1);
    counts[i]++;
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: argon2_ref THREADS SECONDS\n");
    return 2;
  }
  long n = atol(argv[1]);
  if (n < 1 || n > 1024) return 2;
  seconds = atof(argv[2]);
  pthread_t threads[1024];
  double start = now();
  for (long i = 0; i < n; i++) pthread_create(&threads[i], NULL, run, (void*)i);
  long total = 0;
  for (long i = 0; i < n; i++) {
    pthread_join(threads[i], NULL);
    total += counts[i];
  }
  printf("%.1f\n", (double)total / (now() - start));
  return 0;
}
