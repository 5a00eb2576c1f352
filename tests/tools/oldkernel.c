/* Runs a command with the system calls of an older kernel, or with the
 * clone rules of qemu-user, so that the clipboard's fallbacks can be tried
 * on this machine:
 *
 *   oldkernel 3.10|4.15|5.4|5.10|qemu COMMAND [ARGUMENT...]
 *
 * A seccomp filter, inherited by everything the command starts, answers
 * ENOSYS for each system call newer than the kernel named. What a filter
 * cannot express is emulated as the nearest refusal:
 * - a clone with CLONE_PIDFD, which kernels before 5.2 ignore, fails with
 *   EINVAL, as on a kernel that refuses the flag: the ignoring kernel is
 *   not emulated;
 * - waitid(P_PIDFD) fails with EINVAL before 5.4, as there;
 * - a pidfd that cannot be polled (5.2) is not emulated: no named kernel
 *   has pidfds without polling.
 * qemu: a clone that shares memory without CLONE_THREAD (vfork aside, which
 * qemu runs as a fork) fails with EINVAL, as does a non-thread clone whose
 * exit signal is not SIGCHLD; clone3 is ENOSYS. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
/* The last system call of each kernel. */
static const struct { const char *name; unsigned last; } kernels[] = {
    {"3.10", 313}, {"4.15", 332}, {"5.4", 435}, {"5.10", 440}, {"qemu", 0xffffffffu}};
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
static const struct { const char *name; unsigned last; } kernels[] = {
    {"3.10", 273}, {"4.15", 291}, {"5.4", 435}, {"5.10", 440}, {"qemu", 0xffffffffu}};
#else
#error "no system call table for this architecture"
#endif

#define ARG0_LOW offsetof(struct seccomp_data, args[0])
#define RET(value) BPF_STMT(BPF_RET | BPF_K, (value))
#define FAIL(error) RET(SECCOMP_RET_ERRNO | (error))
#define ALLOW RET(SECCOMP_RET_ALLOW)
#define LOAD(offset) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (offset))
#define JUMP(op, value, yes, no) BPF_JUMP(BPF_JMP | (op) | BPF_K, (value), (yes), (no))

static struct sock_filter program[64];
static unsigned short length;

#define emit(instruction) (program[length++] = (struct sock_filter)instruction)

/* A block that runs for one system call only: its body, ending in a
 * return, is skipped for every other. */
static void for_call(unsigned nr, const struct sock_filter *body, unsigned char size) {
    emit(LOAD(offsetof(struct seccomp_data, nr)));
    emit(JUMP(BPF_JEQ, nr, 0, size));
    for (unsigned char i = 0; i < size; ++i) program[length++] = body[i];
}

static int version_below(const char *kernel, int major, int minor) {
    int have_major = 0, have_minor = 0;
    if (strcmp(kernel, "qemu") == 0 || sscanf(kernel, "%d.%d", &have_major, &have_minor) != 2)
        return 0;
    return have_major < major || (have_major == major && have_minor < minor);
}

static void build(const char *kernel, unsigned last) {
    emit(LOAD(offsetof(struct seccomp_data, arch)));
    emit(JUMP(BPF_JEQ, NATIVE_ARCH, 1, 0));
    emit(FAIL(ENOSYS));
    emit(LOAD(offsetof(struct seccomp_data, nr)));
    emit(JUMP(BPF_JGT, last, 0, 1));
    emit(FAIL(ENOSYS));
    if (version_below(kernel, 5, 4)) {
        const struct sock_filter no_pidfd_wait[] = {
            LOAD(ARG0_LOW), JUMP(BPF_JEQ, 3 /* P_PIDFD */, 0, 1), FAIL(EINVAL), ALLOW};
        for_call(SYS_waitid, no_pidfd_wait, 4);
    }
    if (version_below(kernel, 5, 2)) {
        const struct sock_filter no_clone_pidfd[] = {
            LOAD(ARG0_LOW), JUMP(BPF_JSET, CLONE_PIDFD, 0, 1), FAIL(EINVAL), ALLOW};
        for_call(SYS_clone, no_clone_pidfd, 4);
    }
    if (strcmp(kernel, "qemu") == 0) {
        const struct sock_filter no_clone3[] = {FAIL(ENOSYS)};
        for_call(SYS_clone3, no_clone3, 1);
        const struct sock_filter qemu_clone[] = {
            LOAD(ARG0_LOW),
            JUMP(BPF_JSET, CLONE_THREAD, 0, 1),
            ALLOW,
            BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CLONE_VM | CLONE_VFORK),
            JUMP(BPF_JEQ, CLONE_VM, 0, 1),
            FAIL(EINVAL),
            LOAD(ARG0_LOW),
            BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CSIGNAL),
            JUMP(BPF_JEQ, SIGCHLD, 0, 1),
            ALLOW,
            FAIL(EINVAL),
        };
        for_call(SYS_clone, qemu_clone, sizeof qemu_clone / sizeof qemu_clone[0]);
    }
    emit(ALLOW);
}

int main(int argc, char **argv) {
    unsigned last = 0;
    int known = 0;
    for (size_t i = 0; argc >= 3 && i < sizeof kernels / sizeof kernels[0]; ++i) {
        if (strcmp(argv[1], kernels[i].name) == 0) {
            last = kernels[i].last;
            known = 1;
        }
    }
    if (!known) {
        fprintf(stderr, "usage: %s 3.10|4.15|5.4|5.10|qemu COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    build(argv[1], last);
    struct sock_fprog filter = {length, program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        perror("oldkernel: seccomp");
        return 1;
    }
    execvp(argv[2], argv + 2);
    perror("oldkernel: exec");
    return 127;
}
