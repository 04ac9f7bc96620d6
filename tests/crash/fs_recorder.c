// A preload library for the power-loss test: it records, in the order they return, the calls
// through which norvane, pellick and the jobs they run change the files below one directory,
// and the lines norvane answers with on its standard output. Each record is one line appended
// with one write to the log that VELTANE_FS_LOG names (atomic between processes); the calls
// below the directory VELTANE_FS_ROOT are recorded, by inode, and every write to a pipe on
// standard output. The test rebuilds from the log the states a power cut could leave.
//
// Records (numbers in decimal, names and bytes in hexadecimal):
//   C ino dir name existed truncated   a file opened with O_CREAT (or O_TRUNC)
//   W ino offset bytes                 a write or pwrite
//   T ino size                         ftruncate
//   S ino                              fsync or fdatasync (of a file or a directory)
//   M ino dir name                     mkdir
//   R ino fromdir fromname todir toname   rename (ino: the entry moved)
//   U ino dir name                     unlink (also of a directory)
//   A bytes                            a write to standard output when that is a pipe
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// -2 until init has run, -1 when recording is off (a variable is not set or the log did not open),
// otherwise the open log. The wrappers test for a negative value and then only pass the call on.
static int log_fd = -2;
static char root[PATH_MAX];
static size_t root_len;
// Non-zero while this thread is inside a wrapper that records. Calls the wrapper's own work makes
// into these functions then go straight through, without a record and without recursion. It is per
// thread, so calls on other threads are still recorded meanwhile.
static __thread int inside;

// Each wrapper calls this before it looks at log_fd; after the first run it returns at once.
static void init(void) {
  if (log_fd != -2) return;
  const char* log = getenv("VELTANE_FS_LOG");
  const char* dir = getenv("VELTANE_FS_ROOT");
  if (!log || !dir) {
    log_fd = -1;
    return;
  }
  snprintf(root, sizeof root, "%s", dir);
  root_len = strlen(root);
  // The raw system call keeps this open out of the library's own openat, since `inside` is not yet
  // set here. O_APPEND puts each record at the log's end whichever process writes it, and
  // O_CLOEXEC keeps the descriptor from programs started by exec.
  log_fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

static int below_root(const char* path) {
  // The byte after the prefix must be a slash or the end, so that a sibling with a longer name
  // does not match: with root /a/b, the paths /a/b and /a/b/c are below it and /a/bc is not. An
  // empty root matches nothing.
  return root_len > 0 && strncmp(path, root, root_len) == 0 && (path[root_len] == '/' || path[root_len] == 0);
}

// The absolute path of `path` taken relative to `dirfd`, lexically.
static int absolute(int dirfd, const char* path, char* out) {
  // An absolute path ignores `dirfd`, as in the system calls themselves. Dots and symbolic links
  // stay as written, because nothing here resolves them.
  if (path[0] == '/') {
    snprintf(out, PATH_MAX, "%s", path);
    return 0;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return -1;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return -1;
    base[n] = 0;
  }
  if ((size_t)snprintf(out, PATH_MAX, "%s/%s", base, path) >= PATH_MAX) return -1;
  return 0;
}

// Asks /proc for the path behind the descriptor, so no table of open files is needed. A pipe or
// socket gives a text such as pipe:[7] instead of an absolute path.
static int fd_below_root(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = 0;
  return below_root(path);
}

// An inode number of 0 means that the lookup failed, here and in ino_of_path.
static unsigned long long ino_of_fd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  return (unsigned long long)st.st_ino;
}

// lstat does not follow a final symbolic link: the inode is that of the link, which is the entry a
// rename or unlink acts on.
static unsigned long long ino_of_path(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  return (unsigned long long)st.st_ino;
}

// Splits an absolute path into its directory's inode and its last name.
static unsigned long long split(const char* path, const char** name) {
  // The copy is cut at its last slash, while `*name` points into the caller's `path` and is valid
  // only as long as that buffer. /a/b gives the inode of /a and the name b; for /b the slash
  // itself is kept, so that the directory is / and not an empty path.
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  *name = strrchr(path, '/') + 1;
  if (slash == dir) slash[1] = 0;
  else *slash = 0;
  return ino_of_path(dir);
}

// One record being built. It starts zeroed, grows in put, and is written and freed by emit, after
// which it must not be used again.
struct line {
  char* text;
  size_t size, used;
};

static void put(struct line* l, const char* text, size_t n) {
  // Doubling keeps the number of reallocations low. One byte put into an empty line needs 0 + 1 +
  // 1 = 2 and allocates 4; three more need 5 and allocate 10.
  if (l->used + n + 1 > l->size) {
    size_t size = (l->used + n + 1) * 2;
    char* grown = realloc(l->text, size);
    if (!grown) return;
    l->text = grown;
    l->size = size;
  }
  memcpy(l->text + l->used, text, n);
  l->used += n;
}

static void put_text(struct line* l, const char* text) { put(l, text, strlen(text)); }

static void put_number(struct line* l, unsigned long long n) {
  char text[32];
  snprintf(text, sizeof text, " %llu", n);
  put_text(l, text);
}

static void put_hex(struct line* l, const void* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  put_text(l, " ");
  // An empty value is written as a dash, so that the record keeps its number of fields. The two
  // bytes "ab" become 6162.
  if (n == 0) put_text(l, "-");
  const unsigned char* b = bytes;
  for (size_t i = 0; i < n; ++i) {
    char pair[2] = {digits[b[i] >> 4], digits[b[i] & 15]};
    put(l, pair, 2);
  }
}

// Ends the record and hands it over in a single raw system call, which does not pass through the
// write wrapper below.
static void emit(struct line* l) {
  put_text(l, "\n");
  if (log_fd >= 0 && l->text) (void)syscall(SYS_write, log_fd, l->text, l->used);
  free(l->text);
}

// Looks up the next definition of the function after this library's own, normally the C library's,
// and keeps it in a static variable of the calling function. It declares that variable, so it has
// to stand where a declaration may.
#define REAL(name)                         \
  static __typeof__(&name) real_##name;    \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

// Records only an open that changed something. Opening an existing file with O_CREAT alone leaves
// no record; with O_TRUNC added it gives existed 1 and truncated 1, and a newly created file
// without O_TRUNC gives 0 and 0.
static void record_open(int dirfd, const char* path, int flags, int existed, int fd) {
  if (fd < 0 || !(flags & (O_CREAT | O_TRUNC))) return;
  char full[PATH_MAX];
  if (absolute(dirfd, path, full) != 0 || !below_root(full)) return;
  if (existed && !(flags & O_TRUNC)) return;
  const char* name;
  unsigned long long dir = split(full, &name);
  struct line l = {0};
  put_text(&l, "C");
  put_number(&l, ino_of_fd(fd));
  put_number(&l, dir);
  put_hex(&l, name, strlen(name));
  put_number(&l, (unsigned long long)existed);
  put_number(&l, (unsigned long long)((flags & O_TRUNC) != 0));
  emit(&l);
}

// Has to run before the real open, after which the file exists either way. Flags that neither
// create nor truncate skip the lookup, as record_open ignores such calls.
static int existed_before(int dirfd, const char* path, int flags) {
  if (!(flags & (O_CREAT | O_TRUNC))) return 1;
  struct stat st;
  return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The pattern of the recording wrappers: pass the call on when recording is off or already under
// way, otherwise make the real call, save errno, record, and restore errno. Recording makes system
// calls of its own, and the caller must see the errno of the real one.
static int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
  REAL(openat);
  init();
  if (inside || log_fd < 0) return real_openat(dirfd, path, flags, mode);
  inside = 1;
  int existed = existed_before(dirfd, path, flags);
  int fd = real_openat(dirfd, path, flags, mode);
  int saved = errno;
  record_open(dirfd, path, flags, existed, fd);
  inside = 0;
  errno = saved;
  return fd;
}

// The mode argument, which the open calls pass only when they create: read from the variable
// arguments that follow `flags`.
#define CREATION_MODE(flags, mode)        \
  do {                                    \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
      va_list ap;                         \
      va_start(ap, flags);                \
      (mode) = va_arg(ap, mode_t);        \
      va_end(ap);                         \
    }                                     \
  } while (0)

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  CREATION_MODE(flags, mode);
  return do_openat(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  CREATION_MODE(flags, mode);
  return do_openat(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  CREATION_MODE(flags, mode);
  return do_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  CREATION_MODE(flags, mode);
  return do_openat(dirfd, path, flags, mode);
}
// The C library's fortified headers call these two when an open passes no mode, so there is none
// to forward.
int __open_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int creat(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

// `written` is the real call's result, so a short write is logged with just the bytes taken and a
// failed one not at all. A negative `offset` means that the write went to the descriptor's current
// position.
static void record_write(int fd, const void* buffer, ssize_t written, long long offset) {
  if (written <= 0) return;
  struct stat st;
  // Only a pipe counts as an answer. Standard output redirected to a file below the root falls
  // through and is recorded as a file write.
  if (fd == 1 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    struct line l = {0};
    put_text(&l, "A");
    put_hex(&l, buffer, (size_t)written);
    emit(&l);
    return;
  }
  if (!fd_below_root(fd)) return;
  // The position now stands just after the written bytes: 10 bytes that end at 110 began at 100.
  // Reading it afterwards also suits O_APPEND, where the kernel picks the offset during the write.
  if (offset < 0) offset = (long long)lseek(fd, 0, SEEK_CUR) - written;
  struct line l = {0};
  put_text(&l, "W");
  put_number(&l, ino_of_fd(fd));
  put_number(&l, (unsigned long long)offset);
  put_hex(&l, buffer, (size_t)written);
  emit(&l);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  REAL(write);
  init();
  if (inside || log_fd < 0) return real_write(fd, buffer, size);
  inside = 1;
  ssize_t n = real_write(fd, buffer, size);
  int saved = errno;
  record_write(fd, buffer, n, -1);
  inside = 0;
  errno = saved;
  return n;
}

static ssize_t do_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  REAL(pwrite64);
  init();
  if (inside || log_fd < 0) return real_pwrite64(fd, buffer, size, offset);
  inside = 1;
  ssize_t n = real_pwrite64(fd, buffer, size, offset);
  int saved = errno;
  // The caller's offset is passed on because a positioned write leaves the descriptor's own
  // position alone.
  record_write(fd, buffer, n, (long long)offset);
  inside = 0;
  errno = saved;
  return n;
}
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) { return do_pwrite(fd, buffer, size, offset); }
ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset) { return do_pwrite(fd, buffer, size, offset); }

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  init();
  if (inside || log_fd < 0) return real_writev(fd, iov, count);
  inside = 1;
  long long start = fd == 1 ? -1 : (long long)lseek(fd, 0, SEEK_CUR);
  ssize_t n = real_writev(fd, iov, count);
  int saved = errno;
  ssize_t left = n;
  long long at = start;
  // One record for each buffer, up to the count really written. With buffers of 4 and 6 bytes and
  // a result of 7, 4 bytes are recorded at the start offset and 3 at the start plus 4.
  for (int i = 0; i < count && left > 0; ++i) {
    ssize_t part = (ssize_t)iov[i].iov_len < left ? (ssize_t)iov[i].iov_len : left;
    record_write(fd, iov[i].iov_base, part, at < 0 ? -1 : at);
    if (at >= 0) at += part;
    left -= part;
  }
  inside = 0;
  errno = saved;
  return n;
}

static void record_sync(int fd, int rc) {
  // A failed flush guarantees nothing about the disk, so it leaves no record.
  if (rc != 0 || !fd_below_root(fd)) return;
  struct line l = {0};
  put_text(&l, "S");
  put_number(&l, ino_of_fd(fd));
  emit(&l);
}

// A flush through `real`, recorded when it succeeds.
static int synced(int fd, int (*real)(int)) {
  init();
  if (inside || log_fd < 0) return real(fd);
  inside = 1;
  int rc = real(fd);
  int saved = errno;
  record_sync(fd, rc);
  inside = 0;
  errno = saved;
  return rc;
}

int fsync(int fd) {
  REAL(fsync);
  return synced(fd, real_fsync);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  return synced(fd, real_fdatasync);
}

static int do_ftruncate(int fd, off_t size) {
  REAL(ftruncate64);
  init();
  if (inside || log_fd < 0) return real_ftruncate64(fd, size);
  inside = 1;
  int rc = real_ftruncate64(fd, size);
  int saved = errno;
  // Growing and shrinking give the same record, which holds the new size only.
  if (rc == 0 && fd_below_root(fd)) {
    struct line l = {0};
    put_text(&l, "T");
    put_number(&l, ino_of_fd(fd));
    put_number(&l, (unsigned long long)size);
    emit(&l);
  }
  inside = 0;
  errno = saved;
  return rc;
}
int ftruncate(int fd, off_t size) { return do_ftruncate(fd, size); }
int ftruncate64(int fd, off_t size) { return do_ftruncate(fd, size); }

static int do_mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  init();
  if (inside || log_fd < 0) return real_mkdirat(dirfd, path, mode);
  inside = 1;
  int rc = real_mkdirat(dirfd, path, mode);
  int saved = errno;
  char full[PATH_MAX];
  if (rc == 0 && absolute(dirfd, path, full) == 0 && below_root(full)) {
    const char* name;
    unsigned long long dir = split(full, &name);
    struct line l = {0};
    put_text(&l, "M");
    // The new directory has an inode only after the call, so it is looked up here and not
    // beforehand.
    put_number(&l, ino_of_path(full));
    put_number(&l, dir);
    put_hex(&l, name, strlen(name));
    emit(&l);
  }
  inside = 0;
  errno = saved;
  return rc;
}
int mkdir(const char* path, mode_t mode) { return do_mkdirat(AT_FDCWD, path, mode); }
int mkdirat(int dirfd, const char* path, mode_t mode) { return do_mkdirat(dirfd, path, mode); }

static int do_renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  REAL(renameat2);
  init();
  if (inside || log_fd < 0) return real_renameat2(fromfd, from, tofd, to, flags);
  inside = 1;
  char full_from[PATH_MAX], full_to[PATH_MAX];
  // One end below the root is enough, so moves into and out of the tree are recorded too.
  int known = absolute(fromfd, from, full_from) == 0 && absolute(tofd, to, full_to) == 0 &&
              (below_root(full_from) || below_root(full_to));
  // Read before the call, since a plain rename leaves nothing at the old path to look up.
  unsigned long long ino = known ? ino_of_path(full_from) : 0;
  const char *from_name = NULL, *to_name = NULL;
  unsigned long long from_dir = known ? split(full_from, &from_name) : 0;
  unsigned long long to_dir = known ? split(full_to, &to_name) : 0;
  int rc = real_renameat2(fromfd, from, tofd, to, flags);
  int saved = errno;
  if (rc == 0 && known) {
    struct line l = {0};
    put_text(&l, "R");
    put_number(&l, ino);
    put_number(&l, from_dir);
    put_hex(&l, from_name, strlen(from_name));
    put_number(&l, to_dir);
    put_hex(&l, to_name, strlen(to_name));
    emit(&l);
  }
  inside = 0;
  errno = saved;
  return rc;
}
// With flags of 0, renameat2 behaves as renameat does, so one function serves all three entry
// points.
int rename(const char* from, const char* to) { return do_renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int fromfd, const char* from, int tofd, const char* to) { return do_renameat2(fromfd, from, tofd, to, 0); }
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  return do_renameat2(fromfd, from, tofd, to, flags);
}

static int do_unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  init();
  if (inside || log_fd < 0) return real_unlinkat(dirfd, path, flags);
  inside = 1;
  char full[PATH_MAX];
  int known = absolute(dirfd, path, full) == 0 && below_root(full);
  // The inode has to be read while the name still exists. The parent directory outlives the call,
  // so splitting the path can wait until the removal has succeeded.
  unsigned long long ino = known ? ino_of_path(full) : 0;
  int rc = real_unlinkat(dirfd, path, flags);
  int saved = errno;
  if (rc == 0 && known) {
    const char* name;
    unsigned long long dir = split(full, &name);
    struct line l = {0};
    put_text(&l, "U");
    put_number(&l, ino);
    put_number(&l, dir);
    put_hex(&l, name, strlen(name));
    emit(&l);
  }
  inside = 0;
  errno = saved;
  return rc;
}
int unlink(const char* path) { return do_unlinkat(AT_FDCWD, path, 0); }
int unlinkat(int dirfd, const char* path, int flags) { return do_unlinkat(dirfd, path, flags); }
// AT_REMOVEDIR makes unlinkat remove a directory, which then gets the same kind of record as a
// file.
int rmdir(const char* path) { return do_unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }
