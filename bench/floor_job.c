/* The least work one job needs, to measure the agent against: the same six requests on one
 * kept-alive connection (poll, start, status, result, capabilities, logs), the step run as a
 * child process with its output read, and the capability probes run as the agent's discovery
 * runs them. No signature check, no JSON library, no files: a floor, not an agent.
 *
 *   floor_job PORT PREFIX ROUNDS STEP [PROBE OPTION]...
 *     PREFIX  the agent's route prefix, "/agent/<id>/<token>"
 *     STEP    the step's program and its one argument, separated by a space
 * Prints "per-job <ms>" (the median round) and "start-to-request <ms>" when ROUNDS is 0: one
 * request and nothing else, the floor of the agent's start. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int conn = -1;
static char buf[1 << 20];

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(conn, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= (size_t)w;
  }
}

/* One request on the kept-alive connection; the body of the answer stays in buf. */
static const char* request(const char* method, const char* path, const char* body) {
  char head[1024];
  size_t blen = body ? strlen(body) : 0;
  int n = snprintf(head, sizeof head,
                   "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: %zu\r\n\r\n",
                   method, path, blen);
  writeAll(head, (size_t)n);
  if (blen) writeAll(body, blen);
  size_t have = 0;
  char* end = NULL;
  while (!(end = memmem(buf, have, "\r\n\r\n", 4))) {
    ssize_t r = read(conn, buf + have, sizeof buf - 1 - have);
    if (r <= 0) die("read");
    have += (size_t)r;
  }
  size_t headLen = (size_t)(end - buf) + 4, length = 0;
  const char* cl = strcasestr(buf, "\r\nContent-Length:");
  if (cl && cl < end) length = strtoul(cl + 17, NULL, 10);
  while (have < headLen + length) {
    ssize_t r = read(conn, buf + have, sizeof buf - 1 - have);
    if (r <= 0) die("read");
    have += (size_t)r;
  }
  buf[headLen + length] = '\0';
  return buf + headLen;
}

/* Runs argv with its output on a pipe, read to the end; what a step and a probe cost. */
static void runChild(char* const argv[]) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, NULL, argv, environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  char out[4096];
  while (read(fds[0], out, sizeof out) > 0) {
  }
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
}

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int byValue(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: floor_job PORT PREFIX ROUNDS STEP [PROBE OPTION]...\n");
    return 2;
  }
  const char* prefix = argv[2];
  int rounds = atoi(argv[3]);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  conn = socket(AF_INET, SOCK_STREAM, 0);
  if (conn < 0 || connect(conn, (struct sockaddr*)&addr, sizeof addr) != 0) die("connect");
  int one = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char path[1024], body[8192];
  if (rounds == 0) {
    snprintf(path, sizeof path, "%s/job?wait=0", prefix);
    request("GET", path, NULL);
    return 0;
  }
  char stepProgram[512], *stepArg = NULL;
  snprintf(stepProgram, sizeof stepProgram, "%s", argv[4]);
  if ((stepArg = strchr(stepProgram, ' '))) *stepArg++ = '\0';
  char* step[] = {stepProgram, stepArg, NULL};
  double* ms = calloc((size_t)rounds, sizeof *ms);
  for (int i = 0; i < rounds; ++i) {
    double start = nowMs();
    snprintf(path, sizeof path, "%s/job?wait=20", prefix);
    const char* job = request("GET", path, NULL);
    const char* idAt = strstr(job, "\"executionId\":\"");
    if (!idAt) die("no job");
    char id[256];
    snprintf(id, sizeof id, "%.*s", (int)strcspn(idAt + 15, "\""), idAt + 15);
    snprintf(path, sizeof path, "%s/executions/%s/start", prefix, id);
    request("POST", path, NULL);
    snprintf(path, sizeof path, "%s/executions/%s/status", prefix, id);
    request("GET", path, NULL);
    runChild(step);
    snprintf(path, sizeof path, "%s/result", prefix);
    snprintf(body, sizeof body,
             "{\"executionId\":\"%s\",\"steps\":[{\"id\":\"step-0\",\"exitCode\":0,"
             "\"output\":\"hi\\n\",\"durationMs\":1,\"timedOut\":false}]}",
             id);
    request("POST", path, body);
    for (int p = 5; p + 1 < argc; p += 2) {
      char* probe[] = {argv[p], argv[p + 1], NULL};
      runChild(probe);
    }
    snprintf(path, sizeof path, "%s/capabilities", prefix);
    request("POST", path,
            "{\"os\":\"linux\",\"arch\":\"amd64\",\"shells\":[\"sh\"],\"interpreters\":{},"
            "\"commands\":[],\"capabilities\":[\"filesystem\"]}");
    snprintf(path, sizeof path, "%s/logs", prefix);
    request("POST", path, "{\"lines\":[\"Job: bench\"]}");
    ms[i] = nowMs() - start;
  }
  qsort(ms, (size_t)rounds, sizeof *ms, byValue);
  printf("per-job %.3f\n", ms[rounds / 2]);
  return 0;
}
