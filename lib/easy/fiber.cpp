#include "easy/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_FIBER_ASAN 1
#endif
#endif

#ifdef ZARN_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define ZARN_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_FIBER_TSAN 1
#endif
#endif

#ifdef ZARN_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace zarn {

namespace {

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

FiberStacks::~FiberStacks() {
  for (void* stack : free_) munmap(static_cast<char*>(stack) - page_size(), Fiber::kStackSize + page_size());
}

void* FiberStacks::take() {
  if (!free_.empty()) {
    void* stack = free_.back();
    free_.pop_back();
    return stack;
  }
  const size_t page = page_size();
  void* area = mmap(nullptr, Fiber::kStackSize + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  // A stack overflow hits the guard page instead of another fiber's stack.
  mprotect(area, page, PROT_NONE);
  return static_cast<char*>(area) + page;
}

void FiberStacks::give_back(void* stack) {
  if (free_.size() < kKeep) {
    free_.push_back(stack);
    return;
  }
  munmap(static_cast<char*>(stack) - page_size(), Fiber::kStackSize + page_size());
}

Fiber::Fiber(Body body, void* arg, FiberStacks& stacks) : body_(body), arg_(arg), stacks_(stacks) {
  stack_ = stacks_.take();
  if (!stack_) return;
  getcontext(&own_);
  own_.uc_stack.ss_sp = stack_;
  own_.uc_stack.ss_size = kStackSize;
  own_.uc_link = nullptr;
  auto self = reinterpret_cast<uintptr_t>(this);
  makecontext(&own_, reinterpret_cast<void (*)()>(&Fiber::entry), 2,
              static_cast<unsigned int>(self >> 32), static_cast<unsigned int>(self));
#ifdef ZARN_FIBER_TSAN
  // The thread sanitizer keeps a context per stack; switches are announced.
  tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef ZARN_FIBER_TSAN
  if (tsan_fiber_) __tsan_destroy_fiber(tsan_fiber_);
#endif
  if (stack_) stacks_.give_back(stack_);
}

void Fiber::entry(unsigned int high, unsigned int low) {
  auto* self = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(high) << 32) | low);
#ifdef ZARN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->caller_stack_bottom_, &self->caller_stack_size_);
#endif
  self->body_(self->arg_);
  self->finished_ = true;
#ifdef ZARN_FIBER_TSAN
  __tsan_switch_to_fiber(self->tsan_caller_, 0);
#endif
#ifdef ZARN_FIBER_ASAN
  // Leaving for good: the sanitizer may drop this stack's bookkeeping.
  __sanitizer_start_switch_fiber(nullptr, self->caller_stack_bottom_, self->caller_stack_size_);
#endif
  setcontext(&self->caller_);
}

void Fiber::resume() {
  if (finished_ || !stack_) return;
#ifdef ZARN_FIBER_ASAN
  __sanitizer_start_switch_fiber(&caller_fake_stack_, own_.uc_stack.ss_sp, own_.uc_stack.ss_size);
#endif
#ifdef ZARN_FIBER_TSAN
  tsan_caller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
  swapcontext(&caller_, &own_);
#ifdef ZARN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
}

void Fiber::yield() {
#ifdef ZARN_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fiber_fake_stack_, caller_stack_bottom_, caller_stack_size_);
#endif
#ifdef ZARN_FIBER_TSAN
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
  swapcontext(&own_, &caller_);
#ifdef ZARN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fiber_fake_stack_, &caller_stack_bottom_, &caller_stack_size_);
#endif
}

}  // namespace zarn
