/* plain-swap: puts another program at a program's path as a process of the machine that knows
 * nothing of the simulated world would: plain C against the C library alone, so no share mode of
 * the world binds it. Native paths; exits 0 when the swap was done, else the errno of the failed
 * step.
 *   plain-swap rename  TARGET PLANTED          copies PLANTED beside TARGET, renames the copy over it;
 *   plain-swap rewrite TARGET PLANTED          opens TARGET for writing, truncates it, writes PLANTED;
 *   plain-swap link    TARGET PLANTED          links PLANTED beside TARGET, renames the link over it;
 *   plain-swap folder  TARGET PLANTED FOLDER AWAY
 *                                              moves FOLDER (TARGET's folder or one above it) to
 *                                              AWAY, makes beside it a decoy of the same shape with
 *                                              PLANTED at TARGET's place, and puts a symbolic link
 *                                              to the decoy where FOLDER was. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(void) { return errno ? errno : EIO; }

/* Copies `from` to `to` (created or truncated, executable). */
static int copy_file(const char* from, const char* to, int flags) {
    char buffer[65536];
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail();
    int out = open(to, O_WRONLY | O_CLOEXEC | flags, 0755);
    if (out < 0) {
        int error = fail();
        close(in);
        return error;
    }
    int error = 0;
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = fail();
        if (got <= 0) break;
        for (ssize_t put = 0; put < got && !error;) {
            ssize_t n = write(out, buffer + put, (size_t)(got - put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) error = fail();
            else put += n;
        }
        if (error) break;
    }
    close(in);
    if (close(out) != 0 && !error) error = fail();
    return error;
}

/* Makes every folder of `path` (a file's path) below `root` inside the decoy. */
static int make_folders(char* path, size_t from) {
    for (size_t i = from; path[i]; ++i) {
        if (path[i] != '/') continue;
        path[i] = 0;
        int made = mkdir(path, 0755);
        path[i] = '/';
        if (made != 0 && errno != EEXIST) return fail();
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) return EINVAL;
    const char* mode = argv[1];
    const char* target = argv[2];
    const char* planted = argv[3];
    char beside[4096];
    if (snprintf(beside, sizeof beside, "%s.swap", target) >= (int)sizeof beside) return ENAMETOOLONG;
    if (strcmp(mode, "rename") == 0) {
        int error = copy_file(planted, beside, O_CREAT | O_TRUNC);
        if (error) return error;
        return rename(beside, target) == 0 ? 0 : fail();
    }
    if (strcmp(mode, "rewrite") == 0) return copy_file(planted, target, O_TRUNC);
    if (strcmp(mode, "link") == 0) {
        unlink(beside);
        if (link(planted, beside) != 0) return fail();
        return rename(beside, target) == 0 ? 0 : fail();
    }
    if (strcmp(mode, "folder") == 0 && argc >= 6) {
        const char* folder = argv[4];
        const char* away = argv[5];
        size_t length = strlen(folder);
        if (strncmp(target, folder, length) != 0 || target[length] != '/') return EINVAL;
        char decoy[4096], inside[4096];
        if (snprintf(decoy, sizeof decoy, "%s.decoy", away) >= (int)sizeof decoy ||
            snprintf(inside, sizeof inside, "%s%s", decoy, target + length) >= (int)sizeof inside)
            return ENAMETOOLONG;
        if (mkdir(decoy, 0755) != 0 && errno != EEXIST) return fail();
        int error = make_folders(inside, strlen(decoy) + 1);
        if (!error) error = copy_file(planted, inside, O_CREAT | O_TRUNC);
        if (error) return error;
        if (rename(folder, away) != 0) return fail();
        return symlink(decoy, folder) == 0 ? 0 : fail();
    }
    return EINVAL;
}
