// quorvel-group-keeper: the runner's member of each process group that it starts for a child
// (see async::Process::kill_group). While the keeper lives, the group's id cannot pass to
// another group, so the runner can still signal what is left of the group after its leader has
// ended; when the runner dies, the keeper kills the group, itself included.
//
// The runner starts it already in the group, with every signal blocked, no descriptor and an
// empty environment, as "quorvel-group-keeper OWNER_PID". It holds nothing of the runner's
// memory (no token). A keeper starts with every curl, git and command, so it uses no C
// library: the C library's own start-up (probing the CPU's features with cpuid, which traps to
// the hypervisor in a virtual machine) costs several times what the keeper does. It has its own
// entry point and makes its few system calls directly, on x86-64 and AArch64.
#include <asm/unistd.h>
#include <signal.h>
#include <sys/prctl.h>

namespace {

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  long ret;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "quorvel-group-keeper makes its system calls itself: add this architecture's"
#endif
}

[[noreturn]] void exit_with(long code) {
  while (true) sys(__NR_exit_group, code);
}

// A pid above 1 in decimal, or 0.
long parse_pid(const char* text) {
  long pid = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (*c - '0');
  }
  return pid > 1 ? pid : 0;
}

// The process that started this keeper.
long owner = 0;

// Kills the keeper's group once its owner has died.
void end_group_if_orphaned() {
  if (sys(__NR_getppid) != owner) sys(__NR_kill, 0, SIGKILL);
}

}  // namespace

// Called by _start with the initial stack: argc, then the arguments.
extern "C" [[noreturn]] void keeper_main(long* stack) {
  char** argv = reinterpret_cast<char**>(stack + 1);
  if (stack[0] != 2 || (owner = parse_pid(argv[1])) == 0) exit_with(2);
  // Keeps only a group that the process that started it is not in: one started by hand, in its
  // caller's group, never ends that group. The owner's group is another one, and once the owner
  // has died our parent is one of its ancestors, outside the group as well.
  if (sys(__NR_getpgid, sys(__NR_getppid)) == sys(__NR_getpgid, 0)) exit_with(2);
  // Every signal stays blocked: none ends or stops the keeper but SIGKILL (and SIGSTOP), and
  // SIGTERM, the one that tells it its owner died, is taken below.
  unsigned long all = ~0UL;
  sys(__NR_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, sizeof all);
  sys(__NR_prctl, PR_SET_PDEATHSIG, SIGTERM);
  // The owner may have died before the death signal was asked for.
  end_group_if_orphaned();
  unsigned long term = 1UL << (SIGTERM - 1);
  while (true) {
    // Anyone else's SIGTERM (a signal to the whole group) changes nothing.
    sys(__NR_rt_sigtimedwait, reinterpret_cast<long>(&term), 0, 0, sizeof term);
    end_group_if_orphaned();
  }
}

#if defined(__x86_64__)
asm(R"(
  .text
  .global _start
_start:
  xor %ebp, %ebp
  mov %rsp, %rdi
  and $-16, %rsp
  call keeper_main
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .global _start
_start:
  mov x29, #0
  mov x30, #0
  mov x0, sp
  bl keeper_main
)");
#endif
