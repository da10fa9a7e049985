/*
 * observe: simulated RX measurement program of the board simulator.
 *
 * It behaves like the device program as far as the Web UI can see it: it prints the
 * bitstream it "loaded", disk readings, a readiness marker and one line per
 * measurement, writes one raw sample file per measurement and announces each
 * finished file. Sample files are written under a hidden temporary name and renamed
 * when complete, so a transfer that removes source files never sees a half file.
 *
 * Fault knobs come from the environment (see the simulator's README):
 *   OBSERVE_SIM_INTERVAL_MS     time between measurements (default 200)
 *   OBSERVE_SIM_WRITE_MS        time spent writing one sample file (default 0)
 *   OBSERVE_SIM_SAMPLES         samples per file (default 4096)
 *   OBSERVE_SIM_READY_DELAY_MS  delay before the readiness marker (default 100)
 *   OBSERVE_SIM_NEVER_READY     1: never print the readiness marker, idle until stopped
 *   OBSERVE_SIM_FAIL_AFTER      N: fail after N measurements (0: before readiness)
 *   OBSERVE_SIM_FAIL_EXIT       exit status of that failure (default 1)
 *   OBSERVE_SIM_FAIL_SIGNAL     signal number to die by instead of exiting
 *   OBSERVE_SIM_IGNORE_STOP     1: ignore SIGINT/SIGTERM (to exercise stop timeouts)
 *   OBSERVE_SIM_FILL_BYTES      N: write N bytes of ballast into the session directory first
 *   OBSERVE_SIM_DISK_EVERY      print a disk reading after every N files (default 1, 0: only at start)
 *   OBSERVE_SIM_REQUIRE_BITSTREAM 1: fail when the profile's bitstream is not on the board
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef OBSERVE_VERSION
/* Reported by --version and in the start banner when the build does not define a version. */
#define OBSERVE_VERSION "unknown"
#endif

/* Set only by the stop handler and polled by sleep_ms, the measurement loop and write_sample_file,
   so a stop takes effect at the next check instead of cutting a write short. */
static volatile sig_atomic_t stop_requested;

/* Installed for SIGINT and SIGTERM unless OBSERVE_SIM_IGNORE_STOP is set; it only raises the flag. */
static void on_stop_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

/* Exits with status 2, which keeps usage errors apart from runtime errors (status 1) and from
   simulated failures (the configured exit status). */
static void fail_usage(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("observe: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(2);
}

/* Whole text must be a decimal integer; no prefix parsing. */
static int parse_ll(const char *text, long long *out) {
    /* NULL or empty text fails; trailing text such as "12abc" fails because end must reach the
       terminator; out-of-range values fail through ERANGE; *out is untouched on failure. */
    if (text == NULL || *text == '\0') return 0;
    /* strtoll sets errno only on error, so it must be cleared first to tell overflow apart from
       success. */
    errno = 0;
    char *end = NULL;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return 0;
    *out = v;
    return 1;
}

/* An unset or empty variable gives the default silently; a non-integer such as "2x" gives the
   default with a note on stderr, so a mistyped knob never aborts the run. */
static long long env_ll(const char *name, long long def) {
    const char *v = getenv(name);
    if (v == NULL || *v == '\0') return def;
    long long out;
    if (!parse_ll(v, &out)) {
        fprintf(stderr, "observe: ignoring %s=%s (not an integer)\n", name, v);
        return def;
    }
    return out;
}

/* Accepts only ASCII letters, digits, '.', '_' and '-'; NULL or empty text is rejected. Used to
   validate the session name. */
static int is_safe_word(const char *s) {
    if (s == NULL || *s == '\0') return 0;
    for (; *s; s++) {
        char c = *s;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return 0;
    }
    return 1;
}

/* Monotonic seconds, unaffected by wall-clock changes; all waits and the duration limit use it. */
static double now_mono(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Sleeps in short steps so a stop request ends the wait promptly. */
static void sleep_ms(long long ms) {
    /* The deadline is fixed once, then slept toward in steps of at most 50 ms, e.g. 120 ms becomes
       50, 50 and 20 ms; a value of zero or less returns at once, as does an already requested
       stop. */
    double until = now_mono() + (double)ms / 1000.0;
    while (!stop_requested) {
        double left = until - now_mono();
        if (left <= 0) break;
        if (left > 0.05) left = 0.05;
        /* left is at most 0.05 s here, so seconds stay 0 and the nanoseconds stay below one
           billion. */
        struct timespec ts = {0, (long)(left * 1e9)};
        nanosleep(&ts, NULL);
    }
}

/* Command-line values; after parse_args a zero number or NULL string means the option was not
   given, except the defaults filled in there. */
struct options {
    const char *session;
    const char *device_type;
    const char *mode;
    const char *out_dir;
    const char *project_dir;
    const char *trigger;
    const char *on_low_space;
    /* count and duration of 0 mean unlimited; min_free_bytes of 0 turns the low-space check off. */
    long long integration, count, duration, level, debounce, min_free_bytes;
    long long trigger_timeout, integration_timeout, max_consecutive_failures;
};

/* Fault knobs filled by read_sim; fail_after -1 means never fail and fail_signal 0 means fail by
   exiting. */
struct sim {
    long long interval_ms, write_ms, samples, ready_delay_ms, fail_after, fail_exit, fail_signal, fill_bytes,
        disk_every;
    int never_ready, ignore_stop, require_bitstream;
};

/* Layout of the sample files: width bytes per sample, of which the low bits are significant;
   adc_bits sets the waveform range before summing. */
struct format {
    int width, bits, adc_bits;
    double sampling_hz;
};

/* artifact is the base name "<device>-<mode>-<cycles>" from which both paths are built; manifest
   is set when the JSON holds any build metadata. */
struct bitstream {
    char artifact[160];
    char json_path[PATH_MAX];
    char bin_path[PATH_MAX];
    int has_json, has_bin, manifest;
    char git[64], built_at[64], sha256[80];
};

/* Takes the argument after argv[*i] as its value and advances *i past it; a value-taking option
   given last is a usage error. */
static const char *need_value(int argc, char **argv, int *i) {
    if (*i + 1 >= argc) fail_usage("option %s needs a value", argv[*i]);
    return argv[++*i];
}

/* need_int(..., 1) rejects negatives but still allows zero; 0 accepts any integer. */
static long long need_int(const char *opt, const char *v, int non_negative) {
    long long out;
    if (!parse_ll(v, &out)) fail_usage("invalid value for %s: %s", opt, v);
    if (non_negative && out < 0) fail_usage("invalid value for %s: %s (must be zero or greater)", opt, v);
    return out;
}

static void parse_args(int argc, char **argv, struct options *o) {
    /* Zeroing first makes every unspecified number 0 and every string NULL; a repeated option
       keeps its last value. */
    memset(o, 0, sizeof *o);
    o->max_consecutive_failures = 1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--version")) {
#ifdef OBSERVE_LEGACY
            /* A legacy build exits without printing a version line. */
            exit(0);
#else
            printf("observe %s\n", OBSERVE_VERSION);
            exit(0);
#endif
        } else if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            printf("usage: observe -s SESSION --device-type T --mode sum|raw [--integration N] [-c COUNT]\n"
                   "               [-T SECONDS] [-t TRIGGER] [-l LEVEL] [-d DEBOUNCE] [--min-free-bytes N]\n"
                   "               [--on-low-space stop|warn] [-o DIR] [--project-dir DIR]\n");
            exit(0);
        } else if (!strcmp(a, "-s") || !strcmp(a, "--session")) {
            o->session = need_value(argc, argv, &i);
        } else if (!strcmp(a, "--device-type")) {
            o->device_type = need_value(argc, argv, &i);
        } else if (!strcmp(a, "--mode")) {
            o->mode = need_value(argc, argv, &i);
        } else if (!strcmp(a, "--integration")) {
            o->integration = need_int(a, need_value(argc, argv, &i), 1);
        } else if (!strcmp(a, "-c") || !strcmp(a, "--count")) {
            o->count = need_int(a, need_value(argc, argv, &i), 1);
        } else if (!strcmp(a, "-T") || !strcmp(a, "--time")) {
            o->duration = need_int(a, need_value(argc, argv, &i), 1);
        } else if (!strcmp(a, "-t") || !strcmp(a, "--trigger")) {
            o->trigger = need_value(argc, argv, &i);
        } else if (!strcmp(a, "-l") || !strcmp(a, "--level")) {
            o->level = need_int(a, need_value(argc, argv, &i), 0);
        } else if (!strcmp(a, "-d") || !strcmp(a, "--debounce")) {
            o->debounce = need_int(a, need_value(argc, argv, &i), 1);
        } else if (!strcmp(a, "--trigger-timeout")) {
            o->trigger_timeout = need_int(a, need_value(argc, argv, &i), 1);
        } else if (!strcmp(a, "--integration-timeout")) {
            o->integration_timeout = need_int(a, need_value(argc, argv, &i), 1);
        } else if (!strcmp(a, "--max-consecutive-failures")) {
            o->max_consecutive_failures = need_int(a, need_value(argc, argv, &i), 1);
            /* need_int already refused negatives; this also refuses zero. */
            if (o->max_consecutive_failures < 1) fail_usage("--max-consecutive-failures must be 1 or greater");
        } else if (!strcmp(a, "--min-free-bytes")) {
            o->min_free_bytes = need_int(a, need_value(argc, argv, &i), 1);
        } else if (!strcmp(a, "--on-low-space")) {
            o->on_low_space = need_value(argc, argv, &i);
        } else if (!strcmp(a, "-o") || !strcmp(a, "--output-dir")) {
            o->out_dir = need_value(argc, argv, &i);
        } else if (!strcmp(a, "--project-dir")) {
            o->project_dir = need_value(argc, argv, &i);
        } else {
            fail_usage("unknown option %s", a);
        }
    }
    /* Validation runs after the loop, so option order does not matter. */
    if (o->session == NULL || !is_safe_word(o->session)) fail_usage("a valid session name (-s) is required");
    if (o->device_type == NULL || (strcmp(o->device_type, "125-14") && strcmp(o->device_type, "250-12")))
        fail_usage("--device-type must be 125-14 or 250-12");
    if (o->mode == NULL || (strcmp(o->mode, "sum") && strcmp(o->mode, "raw")))
        fail_usage("--mode must be sum or raw");
    /* mode is non-NULL here because the previous check exits otherwise; sum mode needs a positive
       integration because it becomes the cycle count, while raw ignores it. */
    if (!strcmp(o->mode, "sum") && o->integration <= 0) fail_usage("--integration is required for mode sum");
    /* An empty --on-low-space is treated as absent, i.e. "warn". */
    if (o->on_low_space == NULL || *o->on_low_space == '\0') o->on_low_space = "warn";
    if (strcmp(o->on_low_space, "stop") && strcmp(o->on_low_space, "warn"))
        fail_usage("--on-low-space must be stop or warn");
    /* An empty trigger counts as absent, so it is printed as "default". */
    if (o->trigger != NULL && *o->trigger == '\0') o->trigger = NULL;
    if (o->out_dir == NULL) o->out_dir = ".";
}

/* Each knob is read once at start. Negative sample counts and intervals are clamped to 0; other
   negative values simply fall outside the "> 0" tests in main and disable their feature. */
static void read_sim(struct sim *s) {
    s->interval_ms = env_ll("OBSERVE_SIM_INTERVAL_MS", 200);
    s->write_ms = env_ll("OBSERVE_SIM_WRITE_MS", 0);
    s->samples = env_ll("OBSERVE_SIM_SAMPLES", 4096);
    s->ready_delay_ms = env_ll("OBSERVE_SIM_READY_DELAY_MS", 100);
    /* -1 never fails, 0 fails before readiness, N > 0 fails once N files are finished. */
    s->fail_after = env_ll("OBSERVE_SIM_FAIL_AFTER", -1);
    s->fail_exit = env_ll("OBSERVE_SIM_FAIL_EXIT", 1);
    s->fail_signal = env_ll("OBSERVE_SIM_FAIL_SIGNAL", 0);
    s->fill_bytes = env_ll("OBSERVE_SIM_FILL_BYTES", 0);
    s->disk_every = env_ll("OBSERVE_SIM_DISK_EVERY", 1);
    s->never_ready = env_ll("OBSERVE_SIM_NEVER_READY", 0) != 0;
    s->ignore_stop = env_ll("OBSERVE_SIM_IGNORE_STOP", 0) != 0;
    s->require_bitstream = env_ll("OBSERVE_SIM_REQUIRE_BITSTREAM", 0) != 0;
    if (s->samples < 0) s->samples = 0;
    if (s->interval_ms < 0) s->interval_ms = 0;
}

/* Returns the whole file as a NUL-terminated heap buffer the caller frees, or NULL if it cannot be
   opened or memory runs out. Each fread leaves one byte spare and the buffer doubles once fewer
   than 2 bytes remain: 4096 takes 4095 bytes, then grows to 8192. */
static char *read_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t cap = 4096, len = 0;
    char *buf = malloc(cap);
    size_t n;
    while (buf != NULL && (n = fread(buf + len, 1, cap - len - 1, f)) > 0) {
        len += n;
        if (cap - len < 2) {
            cap *= 2;
            char *nb = realloc(buf, cap);
            if (nb == NULL) {
                free(buf);
                buf = NULL;
            }
            buf = nb;
        }
    }
    fclose(f);
    /* Embedded NUL bytes cut the text short for the string searches that follow. */
    if (buf != NULL) buf[len] = '\0';
    return buf;
}

/* Minimal lookup of "key": value in a flat JSON text; enough for the bitstream configs. */
static const char *json_value(const char *doc, const char *key) {
    /* The quoted key is matched anywhere in the text, nested or not; the first occurrence followed
       by a colon wins, and the returned pointer is into doc at the first non-blank character of
       the value. */
    char pat[96];
    snprintf(pat, sizeof pat, "\"%s\"", key);
    for (const char *p = doc; (p = strstr(p, pat)) != NULL; p += strlen(pat)) {
        const char *q = p + strlen(pat);
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') q++;
        /* A quoted key without a colon, e.g. the same word used as a value, is skipped and the
           search resumes after it. */
        if (*q != ':') continue;
        q++;
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') q++;
        return q;
    }
    return NULL;
}

/* A string value such as "4" in quotes fails because strtod consumes nothing; fractions are
   accepted and later truncated by the int casts in load_bitstream. */
static int json_number(const char *doc, const char *key, double *out) {
    const char *v = json_value(doc, key);
    if (v == NULL) return 0;
    char *end = NULL;
    double d = strtod(v, &end);
    if (end == v) return 0;
    *out = d;
    return 1;
}

/* Copies a string value, turning blanks and control characters into '_' so it fits a log word. */
static int json_word(const char *doc, const char *key, char *out, size_t cap) {
    /* Only string values count; a missing key, a non-string or an empty string returns 0. Output
       is cut at cap - 1 characters. */
    const char *v = json_value(doc, key);
    if (v == NULL || *v != '"') return 0;
    size_t n = 0;
    for (v++; *v && *v != '"' && n + 1 < cap; v++) {
        char c = *v;
        /* A backslash keeps the next character literally, so \" does not end the string and \n
           becomes 'n'. */
        if (c == '\\' && v[1]) c = *++v;
        /* Where char is signed, bytes of 0x80 and above are negative and also become '_'. */
        out[n++] = (c <= ' ' || c == 0x7f) ? '_' : c;
    }
    out[n] = '\0';
    return n > 0;
}

/* Runs sha256sum in a child with stdout piped back and keeps the first word of its output, cut to
   cap - 1 characters; out stays empty if the pipe, fork, exec or tool fails. Only one read of up
   to 255 bytes is made. */
static void sha256_of(const char *path, char *out, size_t cap) {
    int fds[2];
    out[0] = '\0';
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        /* "--" keeps a path beginning with '-' from being read as an option. */
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("sha256sum", "sha256sum", "--", path, (char *)NULL);
        /* _exit skips flushing stdio buffers inherited from the parent, and status 127 makes the
           parent drop the result. */
        _exit(127);
    }
    /* The parent must close its write end so read sees end of file once the child exits. */
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
    buf[n] = '\0';
    size_t len = strcspn(buf, " \n");
    if (len >= cap) len = cap - 1;
    memcpy(out, buf, len);
    out[len] = '\0';
}

/* Derives the artifact name and a default format from the options, then lets the JSON override.
   E.g. 250-12, sum, integration 100 gives "250-12-sum-100", 12 ADC bits, extra 7 (2^7 = 128 >=
   100), so 19 bits in 4-byte words; 125-14 raw gives "125-14-raw-0" with 14 bits in 2 bytes. */
static void load_bitstream(const struct options *o, struct bitstream *b, struct format *fmt) {
    memset(b, 0, sizeof *b);
    long long cycles = strcmp(o->mode, "sum") == 0 ? o->integration : 0;
    snprintf(b->artifact, sizeof b->artifact, "%s-%s-%lld", o->device_type, o->mode, cycles);
    snprintf(b->json_path, sizeof b->json_path, "%s/bitstreams/%s.json", o->project_dir, b->artifact);
    snprintf(b->bin_path, sizeof b->bin_path, "%s/bitstreams/%s.bit.bin", o->project_dir, b->artifact);

    int is250 = strcmp(o->device_type, "250-12") == 0;
    fmt->adc_bits = is250 ? 12 : 14;
    fmt->sampling_hz = is250 ? 250e6 : 125e6;
    if (cycles > 0) {
        int extra = 0;
        while ((1LL << extra) < cycles && extra < 31) extra++;
        fmt->width = 4;
        fmt->bits = fmt->adc_bits + extra > 32 ? 32 : fmt->adc_bits + extra;
    } else {
        fmt->width = 2;
        fmt->bits = fmt->adc_bits;
    }

    struct stat st;
    /* The digest is computed only for a regular file, so sha256 stays empty otherwise. */
    b->has_bin = stat(b->bin_path, &st) == 0 && S_ISREG(st.st_mode);
    if (b->has_bin) sha256_of(b->bin_path, b->sha256, sizeof b->sha256);

    char *doc = read_file(b->json_path);
    b->has_json = doc != NULL;
    if (doc != NULL) {
        double d;
        /* Overrides are not range-checked here; main rejects widths other than 2 or 4 and bit
           counts outside 1..32. */
        if (json_number(doc, "data_width_bytes", &d)) fmt->width = (int)d;
        if (json_number(doc, "data_bits", &d)) fmt->bits = (int)d;
        if (json_number(doc, "adc_bits", &d)) fmt->adc_bits = (int)d;
        if (json_number(doc, "sampling_freq_hz", &d)) fmt->sampling_hz = d;
        char digest[80] = "", commit[64] = "";
        int has_digest = json_word(doc, "sha256", digest, sizeof digest);
        int has_built = json_word(doc, "built_at", b->built_at, sizeof b->built_at);
        int has_short = json_word(doc, "short", b->git, sizeof b->git);
        int has_commit = json_word(doc, "commit", commit, sizeof commit);
        /* Without "short", the first 7 characters of "commit" serve as the short id (8 bytes
           include the terminator). */
        if (!has_short && has_commit) snprintf(b->git, 8, "%s", commit);
        /* Only build metadata decides manifest; format keys alone do not. */
        b->manifest = has_digest || has_built || has_short || has_commit;
        free(doc);
    }
}

/* Free space is f_bavail (what a non-privileged user may use) times fragment size; a failed
   statvfs or a zero total returns 0, so callers never divide by zero. */
static int disk_reading(const char *dir, unsigned long long *free_b, unsigned long long *total_b) {
    struct statvfs vfs;
    if (statvfs(dir, &vfs) != 0) return 0;
    *free_b = (unsigned long long)vfs.f_bavail * vfs.f_frsize;
    *total_b = (unsigned long long)vfs.f_blocks * vfs.f_frsize;
    return *total_b > 0;
}

static void print_disk(const char *dir) {
    unsigned long long free_b, total_b;
    if (!disk_reading(dir, &free_b, &total_b)) {
        printf("WARNING: cannot read free space of %s: %s\n", dir, strerror(errno));
        return;
    }
    /* E.g. 25e9 free of 100e9 prints free_percent=25.0. */
    printf("DISK_SPACE path=%s free_bytes=%llu total_bytes=%llu free_percent=%.1f\n", dir, free_b, total_b,
           (double)free_b * 100.0 / (double)total_b);
}

/* The message is flushed first so it survives a signal that kills without flushing stdio;
   restoring the default action keeps an ignored or caught SIGINT/SIGTERM from being swallowed, and
   exit is reached only when the signal does not terminate. */
static void fail_now(const struct sim *s, const char *why) {
    printf("ERROR: simulated failure (%s)\n", why);
    fflush(stdout);
    if (s->fail_signal > 0) {
        signal((int)s->fail_signal, SIG_DFL);
        raise((int)s->fail_signal);
    }
    exit((int)s->fail_exit);
}

/* Appends the requested number of zero bytes to .ballast in the output directory to use up space;
   O_APPEND makes repeated runs accumulate, and a failing write such as a full disk ends early with
   the real count reported. */
static void fill_ballast(const char *dir, long long bytes) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/.ballast", dir);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        printf("WARNING: cannot create ballast %s: %s\n", path, strerror(errno));
        return;
    }
    /* Static, so the 64 KiB chunk is zero-filled and off the stack. */
    static char chunk[1 << 16];
    long long written = 0;
    while (written < bytes) {
        size_t n = bytes - written < (long long)sizeof chunk ? (size_t)(bytes - written) : sizeof chunk;
        ssize_t w = write(fd, chunk, n);
        if (w <= 0) break;
        written += w;
    }
    close(fd);
    printf("SIM: wrote %lld ballast bytes to %s\n", written, path);
}

/* Fixed seed: the noise sequence is the same on every run. The top 24 bits are returned because
   the low bits of this kind of generator repeat quickly. */
static uint32_t rng_state = 0x12345678u;
static uint32_t rng(void) {
    rng_state = rng_state * 1664525u + 1013904223u;
    return rng_state >> 8;
}

/* One echo-like waveform per measurement: a decaying tone after a short delay, plus noise. */
static int64_t sample_value(const struct format *fmt, long long cycles, long long meas, long long k, long long n) {
    /* full is half the ADC range, 8192 for 14 bits. The tone starts at t0 = n/8 + 3*(meas % 5), so
       the echo shifts by 0..12 samples over five measurements, with amplitude 0.6*full, a
       40-sample period and decay constant n/4 + 1; noise is uniform in -8..8. */
    double full = ldexp(1.0, fmt->adc_bits - 1);
    double t0 = (double)n / 8.0 + (double)(meas % 5) * 3.0;
    double v = ((double)(rng() % 17) - 8.0);
    if (k >= t0) {
        double dt = (double)k - t0;
        v += 0.6 * full * sin(2.0 * M_PI * dt / 40.0) * exp(-dt / ((double)n / 4.0 + 1.0));
    }
    /* In sum mode the value is scaled by the cycle count, then clamped to the signed range of
       bits, e.g. 19 bits gives -262144..262143. */
    if (cycles > 0) v *= (double)cycles;
    double lim = ldexp(1.0, fmt->bits - 1);
    if (v > lim - 1) v = lim - 1;
    if (v < -lim) v = -lim;
    return (int64_t)llround(v);
}

/* Returns 0 with a finished file at final_path, 1 when a stop arrived (temporary removed, nothing
   announced), or -1 after printing an ERROR line; final_path is filled even when it fails. */
static int write_sample_file(const struct options *o, const struct sim *s, const struct format *fmt,
                             const char *artifact, long long cycles, long long meas, char *final_path,
                             size_t cap) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char name[256], tmp_path[PATH_MAX];
    /* Local time to the millisecond, the artifact and the zero-based index padded to three digits,
       so measurement 1 ends in "_000.bin" and names sort by time. */
    snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d%03ld_%s_%03lld.bin", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000, artifact, meas - 1);
    snprintf(final_path, cap, "%s/%s", o->out_dir, name);
    /* The temporary sits in the same directory, hidden and ending in .part, so the final rename
       stays on one filesystem and moves the whole file at once. */
    snprintf(tmp_path, sizeof tmp_path, "%s/.%s.part", o->out_dir, name);

    int fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        printf("ERROR: cannot create %s: %s\n", tmp_path, strerror(errno));
        return -1;
    }
    /* Eight chunks let OBSERVE_SIM_WRITE_MS become eight pauses and let a stop land mid-file; 4096
       samples give 512 per chunk, 10 samples give 2 per chunk and the loop ends after 5 chunks on
       k < samples. */
    const long long chunks = 8;
    long long per_chunk = (s->samples + chunks - 1) / chunks;
    unsigned char buf[4096];
    /* The mask keeps the low two's-complement bits, so negative samples are stored as unsigned
       patterns, little-endian over width bytes, with any bits above the mask zero. */
    uint64_t mask = fmt->bits >= 32 ? 0xffffffffull : ((1ull << fmt->bits) - 1);
    long long k = 0;
    for (long long c = 0; c < chunks && k < s->samples; c++) {
        long long end = k + per_chunk < s->samples ? k + per_chunk : s->samples;
        size_t used = 0;
        for (; k < end; k++) {
            uint64_t u = (uint64_t)sample_value(fmt, cycles, meas, k, s->samples) & mask;
            for (int b = 0; b < fmt->width; b++) buf[used++] = (unsigned char)(u >> (8 * b));
            /* Flushes when another 4-byte sample might not fit or at chunk end, so buf never
               overflows and each chunk is on file before its pause. */
            if (used + 4 > sizeof buf || k + 1 == end) {
                const unsigned char *p = buf;
                while (used > 0) {
                    ssize_t w = write(fd, p, used);
                    if (w < 0) {
                        /* The stop handler is installed without SA_RESTART, so a signal can
                           interrupt write; it is retried. */
                        if (errno == EINTR) continue;
                        printf("ERROR: cannot write %s: %s\n", tmp_path, strerror(errno));
                        close(fd);
                        unlink(tmp_path);
                        return -1;
                    }
                    p += w;
                    used -= (size_t)w;
                }
            }
        }
        /* write_ms is divided by 8 with integer division, so values below 8 give no pause. */
        if (s->write_ms > 0) sleep_ms(s->write_ms / chunks);
        if (stop_requested) {
            close(fd);
            unlink(tmp_path);
            return 1;
        }
    }
    /* fsync before rename puts the content on disk before FILE_DONE announces the file. */
    if (fsync(fd) != 0 || close(fd) != 0) {
        printf("ERROR: cannot finish %s: %s\n", tmp_path, strerror(errno));
        unlink(tmp_path);
        return -1;
    }
    /* On any failure the temporary is removed, so nothing partial ever appears under the final
       name. */
    if (rename(tmp_path, final_path) != 0) {
        printf("ERROR: cannot rename %s: %s\n", tmp_path, strerror(errno));
        unlink(tmp_path);
        return -1;
    }
    return 0;
}

/* --project-dir wins; otherwise the directory of the running executable, with a trailing
   /redpitaya dropped, and a fixed path if the /proc link cannot be read. The static buffer keeps
   the pointer valid after return. */
static void default_project_dir(struct options *o) {
    static char dir[PATH_MAX];
    if (o->project_dir != NULL) return;
    /* readlink does not terminate the result, so one byte is kept for the NUL. */
    ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
    if (n <= 0) {
        o->project_dir = "/root/rp-fpga-project";
        return;
    }
    dir[n] = '\0';
    char *slash = strrchr(dir, '/');
    if (slash != NULL) *slash = '\0';
    /* A build left in redpitaya/ belongs to the project one level up. */
    size_t len = strlen(dir);
    /* 10 is the length of "/redpitaya": /opt/p/redpitaya/observe becomes /opt/p/redpitaya, then
       /opt/p. */
    if (len >= 10 && strcmp(dir + len - 10, "/redpitaya") == 0) dir[len - 10] = '\0';
    o->project_dir = dir;
}

int main(int argc, char **argv) {
    struct options o;
    struct sim s;
    struct format fmt;
    struct bitstream b;

    /* Argument errors exit before anything reaches stdout. */
    parse_args(argc, argv, &o);
    /* Line buffering sends each protocol line at once even when stdout is a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    default_project_dir(&o);
    read_sim(&s);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    /* With SIG_IGN neither SIGINT nor SIGTERM has any effect, so only another signal ends the run. */
    sa.sa_handler = s.ignore_stop ? SIG_IGN : on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    printf("observe %s (simulated) session=%s device_type=%s mode=%s integration=%lld pid=%d\n", OBSERVE_VERSION,
           o.session, o.device_type, o.mode, o.integration, (int)getpid());
    printf("Config: count=%lld duration=%lld trigger=%s level=%lld debounce=%lld min_free_bytes=%lld "
           "on_low_space=%s\n",
           o.count, o.duration, o.trigger ? o.trigger : "default", o.level, o.debounce, o.min_free_bytes,
           o.on_low_space);

    load_bitstream(&o, &b, &fmt);
    long long cycles = strcmp(o.mode, "sum") == 0 ? o.integration : 0;
    printf("BITSTREAM artifact=%s device_type=%s fpga_type=%s cycle_count=%lld data_bits=%d git=%s built_at=%s "
           "sha256=%s manifest=%s path=%s\n",
           b.artifact, o.device_type, o.mode, cycles, fmt.bits, b.git[0] ? b.git : "none",
           b.built_at[0] ? b.built_at : "none", b.sha256[0] ? b.sha256 : "none", b.manifest ? "found" : "missing",
           b.bin_path);
    /* Checked after the BITSTREAM line so the reader still sees which path was expected. */
    if (s.require_bitstream && !b.has_bin) {
        printf("ERROR: bitstream not found: %s\n", b.bin_path);
        return 1;
    }
    if ((fmt.width != 2 && fmt.width != 4) || fmt.bits < 1 || fmt.bits > 32 || fmt.adc_bits < 1 ||
        fmt.adc_bits > 32) {
        printf("ERROR: unsupported sample format in %s (width %d, bits %d, adc bits %d)\n", b.json_path, fmt.width,
               fmt.bits, fmt.adc_bits);
        return 1;
    }

    struct stat st;
    /* The output directory must already exist; it is never created. */
    if (stat(o.out_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        printf("ERROR: output directory %s does not exist\n", o.out_dir);
        return 1;
    }
    /* Ballast is written before the first disk reading so that reading shows it. */
    if (s.fill_bytes > 0) fill_ballast(o.out_dir, s.fill_bytes);
    print_disk(o.out_dir);
    /* fail_after 0 fails after the disk line and before the readiness delay. */
    if (s.fail_after == 0) fail_now(&s, "before readiness");

    sleep_ms(s.ready_delay_ms);
    /* Never-ready mode skips the Trigger and Starting lines below, so those lines are what marks
       readiness. */
    if (s.never_ready) {
        printf("SIM: waiting for a trigger that never comes\n");
        while (!stop_requested) sleep_ms(1000);
        printf("Stop requested before readiness; exiting.\n");
        return 0;
    }
    if (stop_requested) {
        printf("Stop requested; 0 measurements completed.\n");
        return 0;
    }
    printf("Trigger: source=%s level=%lld debounce=%lld\n", o.trigger ? o.trigger : "default", o.level, o.debounce);
    printf("Starting continuous measurement.\n");

    double started = now_mono();
    long long done = 0;
    int warned_low = 0;
    const char *reason = "stop requested";
    /* Before each measurement the loop checks stop, count, duration and disk space; reason records
       which one ended it. count is compared with finished files, not with meas. */
    for (long long meas = 1;; meas++) {
        if (stop_requested) break;
        if (o.count > 0 && done >= o.count) {
            reason = "count reached";
            break;
        }
        if (o.duration > 0 && now_mono() - started >= (double)o.duration) {
            reason = "duration reached";
            break;
        }
        unsigned long long free_b, total_b;
        /* A failed disk reading counts as enough space and falls to the else branch. */
        if (o.min_free_bytes > 0 && disk_reading(o.out_dir, &free_b, &total_b) &&
            free_b < (unsigned long long)o.min_free_bytes) {
            if (strcmp(o.on_low_space, "stop") == 0) {
                printf("LOW_SPACE: free_bytes=%llu below min_free_bytes=%lld; stopping\n", free_b,
                       o.min_free_bytes);
                print_disk(o.out_dir);
                reason = "low disk space";
                break;
            }
            /* Warns once per low-space spell; climbing back above the threshold resets the flag so
               a later drop warns again. */
            if (!warned_low) {
                printf("WARNING: LOW_SPACE free_bytes=%llu below min_free_bytes=%lld; continuing\n", free_b,
                       o.min_free_bytes);
                warned_low = 1;
            }
        } else {
            warned_low = 0;
        }

        if (o.count > 0)
            printf("Starting measurement %lld/%lld\n", meas, o.count);
        else
            printf("Starting measurement #%lld\n", meas);
        char path[PATH_MAX];
        int rc = write_sample_file(&o, &s, &fmt, b.artifact, cycles, meas, path, sizeof path);
        /* A write error exits with status 1 and no finished line; a stop mid-file leaves the loop
           as "stop requested" without counting that measurement. */
        if (rc < 0) return 1;
        if (rc > 0) break;
        done++;
        printf("FILE_DONE: %s\n", path);
        /* disk_every N prints after every Nth file; 0 or negative leaves only the initial reading. */
        if (s.disk_every > 0 && done % s.disk_every == 0) print_disk(o.out_dir);
        if (s.fail_after > 0 && done >= s.fail_after) fail_now(&s, "after measurements");
        /* The schedule is anchored to the start: measurement m is due at started + m*interval, so
           write time never adds drift and an overrun starts the next one at once, e.g. with 200 ms
           the one after meas 3 is due 600 ms in. */
        double next = started + (double)meas * (double)s.interval_ms / 1000.0;
        double wait = next - now_mono();
        if (wait > 0) sleep_ms((long long)(wait * 1000.0));
    }
    printf("Observation finished (%s): %lld measurements completed.\n", reason, done);
    return 0;
}
