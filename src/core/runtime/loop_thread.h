#pragma once
// The check behind the threading contract written in loop.h.

// On in debug builds and under the sanitizers (whose builds keep NDEBUG),
// off in the program's release build.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_LOOP_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIN_LOOP_CHECKS 1
#endif
#endif

namespace tavrin::runtime {

// True on the thread of a Loop.
bool on_a_loop_thread() noexcept;

// False on the thread of a Loop that must never block (the BLE loop); true
// on the threads made for waiting (the store's) and every other thread.
bool may_block_here() noexcept;

// Writes which function broke `rule` and where, then aborts. (Not
// std::source_location: clang 14 has none with libstdc++ 12.)
[[noreturn]] void wrong_thread(const char* rule, const char* file, int line, const char* function);

}  // namespace tavrin::runtime

// `on_loop` is evaluated only where the checks are on.
#ifdef TAVRIN_LOOP_CHECKS
#define TAVRIN_ASSERT_ON_LOOP(on_loop)                                                              \
  ((on_loop) ? (void)0                                                                              \
             : ::tavrin::runtime::wrong_thread("runs on the loop thread only", __FILE__, __LINE__, \
                                               __PRETTY_FUNCTION__))
#define TAVRIN_ASSERT_OFF_LOOP(off_loop)                                                                     \
  ((off_loop) ? (void)0                                                                                      \
              : ::tavrin::runtime::wrong_thread("must not be called on the loop thread", __FILE__, __LINE__, \
                                                __PRETTY_FUNCTION__))
#else
#define TAVRIN_ASSERT_ON_LOOP(on_loop) ((void)0)
#define TAVRIN_ASSERT_OFF_LOOP(off_loop) ((void)0)
#endif

// For functions that may wait on a file or a lock.
#define TAVRIN_ASSERT_MAY_BLOCK() TAVRIN_ASSERT_OFF_LOOP(::tavrin::runtime::may_block_here())
