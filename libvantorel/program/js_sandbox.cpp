#include "js_sandbox.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <vector>

#include "authoring_prelude.hpp"
#include "quickjs.h"
#include "run_budget.hpp"

namespace vantorel::program::detail {

namespace {

constexpr std::uint64_t kDefaultHeapBytes = 32u << 20;
constexpr std::uint64_t kDefaultStackBytes = 512u << 10;
constexpr std::uint64_t kDefaultOperations = 1000000;
constexpr std::uint64_t kDefaultWallTimeMs = 60000;
// The most ticks between two calls of the interrupt handler, each of which looks at the clock
// and the cancellation flag.
constexpr std::uint64_t kTicksPerCheck = 1000;
// The allocator looks at them too, after this many blocks or bytes: a builtin that allocates
// as it goes (a string repeated, a BigInt multiplied) can do much work in one tick.
constexpr std::uint64_t kBlocksPerCheck = 256;
constexpr std::size_t kBytesPerCheck = 1u << 20;
// Native stack kept free below the deepest script frame, for the engine's own work there: a run
// command's arguments read (up to 512 levels deep), its graph run, its result handed back.
constexpr std::size_t kNativeReserve = 256u << 10;
// The least stack a script is started with; with less left the sandbox refuses to start.
constexpr std::size_t kLeastStack = 64u << 10;

std::uint64_t or_default(std::uint64_t value, std::uint64_t fallback) {
  return value != 0 ? value : fallback;
}

std::uintptr_t stack_address() {
  char probe = 0;
  char* volatile escape = &probe;
  return reinterpret_cast<std::uintptr_t>(escape);
}

}  // namespace

std::size_t native_stack_left() {
  // A thread whose stack cannot be read is trusted with the configured stack limit.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return SIZE_MAX;
  void* low = nullptr;
  std::size_t size = 0;
  int failed = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (failed != 0) return SIZE_MAX;
  std::uintptr_t here = stack_address();
  std::uintptr_t bottom = reinterpret_cast<std::uintptr_t>(low);
  return here > bottom ? here - bottom : 0;
}

// What the interrupt handler and the allocator share. Lives as long as the runtime.
//
// How the limits hold against code that tries to outlast them:
// - heap: every block QuickJS takes comes from this allocator, which refuses past the limit, and
//   past what the host heap shared with the host's other runs can still give. What leaves the
//   sandbox (a run command's arguments, main's output) is copied out within what is left.
// - operations: QuickJS polls the interrupt handler as ticks run out (a tick is a call, a loop
//   turn, or an element a builtin reads, writes or deletes by index: the patch applied by
//   scripts/fetch_quickjs.sh makes the builtins' element loops poll, since a sparse array or an
//   array-like object can claim 2^53 elements while holding none). The handler sets how many
//   ticks run before it is called again, never more than are left, so the count is exact.
// - wall time and cancellation: looked at on every call of the handler, at most kTicksPerCheck
//   ticks apart, during regular-expression matching, as builtins go through memory (the patch
//   has string searches, comparisons and hashing, reading a string's text (as a number, JSON,
//   a BigInt, a program), dense and typed array searches, moves and sorts, normalizing's
//   reordering of combining marks, prototype chain walks, property listings and copies, the
//   arguments copied for a call, the parser's tokens and the compiler's name lookups charge
//   what they go through and ask the handler every 64 Ki units of it; the patch lists every
//   such loop at its head), and as the allocator hands out blocks. A limit hit outside a tick
//   makes the very next tick end the script; the string searches, normalizing, compiling,
//   chain walks and property copies, long within one call, stop at once. What is left of a
//   builtin past the limit is one pass through memory the program holds, one typed array sort,
//   or BigInt arithmetic (which QuickJS caps at 1 Mibit).
// - main returning, or the top level ending, is one more look at the clock: a builtin may have
//   run out the wall time with no tick after it.
// - a run command that ends the run (a suspension, a failure the runtime recorded) ends the
//   sandbox as a limit does: QuickJS hands its uncatchable error to program code as a value in a
//   few places (Promise.try, a promise executor, disposers), which only delays the end.
// - stack: QuickJS's own limit, set from the native stack actually left on the thread, and
//   reported here (not recognised by its message) so that catching it does not help.
struct JsSandbox::Impl {
  explicit Impl(HostHeap* host_heap) : share(host_heap) {}

  SandboxLimits limits;
  SandboxLimit hit = SandboxLimit::None;
  std::uint64_t counted = 0;  // ticks of the finished countdowns, and run commands charged
  int period = 0;             // the countdown the current stretch of ticks started from
  bool counting = false;      // false while the prelude runs
  // Allocations check the clock, those of building the runtime too: no deadline before start().
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::size_t allocated = 0;
  std::size_t heap_hard_limit = 0;
  HeapShare share;              // what `allocated` takes of the host heap
  bool host_heap_full = false;  // the host heap refused a block
  std::uint64_t blocks_unchecked = 0;
  std::size_t bytes_unchecked = 0;
  JSRuntime* runtime = nullptr;
  JSContext* context = nullptr;
  JsSandbox::CommandHandler handler;
  // A run command ended the run (a suspension, a failure, a stop): like a limit, it holds
  // whatever the program catches.
  bool suspended = false;

  void trip(SandboxLimit limit) {
    if (hit == SandboxLimit::None) hit = limit;
  }

  // Once true, every interrupt check ends the script again: a catch that takes QuickJS's
  // uncatchable error as a value (Promise.try, a promise executor, a disposer, `using`) only
  // delays the end to the next tick.
  bool ended() const { return hit != SandboxLimit::None || suspended; }

  // Ends the run for a run command's result: the script stops at once and at every check after.
  void end_for_command() {
    suspended = true;
    poll_soon();
  }

  void account(void* ptr, bool add) {
    if (!ptr) return;
    std::size_t size = malloc_usable_size(ptr);
    if (add) {
      allocated += size;
      // A block may be larger than asked for; it is held all the same.
      share.cover_anyway(allocated);
      bytes_unchecked += size;
      if (++blocks_unchecked >= kBlocksPerCheck || bytes_unchecked >= kBytesPerCheck) {
        blocks_unchecked = 0;
        bytes_unchecked = 0;
        check_clock();
        if (ended()) poll_soon();
      }
    } else {
      allocated -= size;
      share.shrink_to(allocated);
    }
  }

  bool refuse(std::size_t size) {
    if (size <= heap_hard_limit && allocated <= heap_hard_limit - size) {
      if (share.cover(allocated + size)) return false;
      host_heap_full = true;
    }
    trip(SandboxLimit::Heap);
    poll_soon();
    return true;
  }

  // Makes the next tick call the interrupt handler, which ends the script once a limit is hit.
  void poll_soon() {
    if (!context) return;
    if (counting) counted = saturating_add(counted, since_rearm());
    period = 1;
    JS_SetInterruptCountdown(context, 1);
  }

  // Starts or stops counting the ticks that follow as the program's own: the vocabulary's own
  // work is not the program's, the program code it calls (a getter, a toJSON) is.
  void set_counting(bool on) {
    if (counting) counted = saturating_add(counted, since_rearm());
    counting = on;
    period = JS_GetInterruptCountdown(context);
    rearm(0);
  }

  // The next tick is the vocabulary calling into program code, not a call the program made.
  void skip_next_tick() { period = JS_GetInterruptCountdown(context) - 1; }

  static Impl* of(void* opaque) { return static_cast<Impl*>(opaque); }

  static void* js_calloc(void* opaque, std::size_t count, std::size_t size) {
    Impl* self = of(opaque);
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    if (self->refuse(count * size)) return nullptr;
    void* ptr = std::calloc(count, size);
    self->account(ptr, true);
    return ptr;
  }
  static void* js_malloc(void* opaque, std::size_t size) {
    Impl* self = of(opaque);
    if (self->refuse(size)) return nullptr;
    void* ptr = std::malloc(size);
    self->account(ptr, true);
    return ptr;
  }
  static void js_free(void* opaque, void* ptr) {
    of(opaque)->account(ptr, false);
    std::free(ptr);
  }
  static void* js_realloc(void* opaque, void* ptr, std::size_t size) {
    Impl* self = of(opaque);
    if (!ptr) return js_malloc(opaque, size);
    if (size == 0) {
      js_free(opaque, ptr);
      return nullptr;
    }
    std::size_t old_size = malloc_usable_size(ptr);
    if (size > old_size && self->refuse(size - old_size)) return nullptr;
    void* moved = std::realloc(ptr, size);
    if (!moved) return nullptr;
    self->allocated -= old_size;
    self->account(moved, true);
    return moved;
  }
  static std::size_t js_usable_size(const void* ptr) {
    return malloc_usable_size(const_cast<void*>(ptr));
  }

  // Ticks run since the countdown was last set.
  std::uint64_t since_rearm() const {
    int done = period - JS_GetInterruptCountdown(context);
    return done > 0 ? static_cast<std::uint64_t>(done) : 0;
  }

  std::uint64_t used() const { return counting ? saturating_add(counted, since_rearm()) : 0; }

  // Books the ticks run since the countdown was last set, plus `extra`, and starts the next
  // countdown: the handler is called again on the tick after the last one the limit allows.
  void rearm(std::uint64_t extra) {
    if (!counting) {
      period = ended() ? 1 : static_cast<int>(kTicksPerCheck);
      JS_SetInterruptCountdown(context, period);
      return;
    }
    counted = saturating_add(saturating_add(counted, since_rearm()), extra);
    if (counted > limits.operations) trip(SandboxLimit::Operations);
    std::uint64_t left = counted < limits.operations ? limits.operations - counted : 0;
    period = static_cast<int>(left >= kTicksPerCheck ? kTicksPerCheck : left + 1);
    if (ended()) period = 1;
    JS_SetInterruptCountdown(context, period);
  }

  void check_clock() {
    if (std::chrono::steady_clock::now() >= deadline) trip(SandboxLimit::WallTime);
    if (limits.cancelled && limits.cancelled->load()) trip(SandboxLimit::Cancelled);
  }

  // Called when a countdown ran out (the countdown reads 0), and during regular-expression
  // matching and the scans of builtins (it reads above 0: neither is ticks). Nonzero raises
  // QuickJS's uncatchable interrupt error where the caller can stop at once; a builtin that
  // finishes its pass first is ended at the next tick.
  static int on_interrupt(JSRuntime*, void* opaque) {
    Impl* self = of(opaque);
    if (!self->context) return 0;  // the context's own start-up
    if (JS_GetInterruptCountdown(self->context) <= 0) self->rearm(0);
    self->check_clock();
    if (!self->ended()) return 0;
    self->poll_soon();
    return 1;
  }

  static void on_stack_overflow(JSRuntime*, void* opaque) { of(opaque)->trip(SandboxLimit::Stack); }
};

JsSandbox::JsSandbox(const SandboxLimits& limits)
    : impl_(std::make_unique<Impl>(limits.host_heap)) {
  Impl& s = *impl_;
  s.limits.heap_bytes = or_default(limits.heap_bytes, kDefaultHeapBytes);
  s.limits.stack_bytes = or_default(limits.stack_bytes, kDefaultStackBytes);
  s.limits.operations = or_default(limits.operations, kDefaultOperations);
  s.limits.wall_time_ms = or_default(limits.wall_time_ms, kDefaultWallTimeMs);
  s.limits.cancelled = limits.cancelled;
  // Every block comes from this sandbox's allocator, which refuses (and trips) past the heap
  // limit. QuickJS's own memory limit is left unset: it would refuse some requests before they
  // reach the allocator, as an out-of-memory error that a catch could stop.
  s.heap_hard_limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(s.limits.heap_bytes, SIZE_MAX));

  static const JSMallocFunctions functions{&Impl::js_calloc, &Impl::js_malloc, &Impl::js_free,
                                           &Impl::js_realloc, &Impl::js_usable_size};
  s.runtime = JS_NewRuntime2(&functions, &s);
  if (!s.runtime) throw std::bad_alloc();
  JS_SetInterruptHandler(s.runtime, &Impl::on_interrupt, &s);
  JS_SetStackOverflowHandler(s.runtime, &Impl::on_stack_overflow);
  JS_SetRuntimeOpaque(s.runtime, &s);
  s.context = JS_NewContextRaw(s.runtime);
  bool ok = s.context && JS_AddIntrinsicBaseObjects(s.context) == 0 &&
            JS_AddIntrinsicEval(s.context) == 0 && JS_AddIntrinsicJSON(s.context) == 0 &&
            JS_AddIntrinsicRegExp(s.context) == 0 && JS_AddIntrinsicMapSet(s.context) == 0 &&
            JS_AddIntrinsicTypedArrays(s.context) == 0 &&
            JS_AddIntrinsicPromise(s.context) == 0 && JS_AddIntrinsicBigInt(s.context) == 0;
  if (ok) JS_AddIntrinsicRegExpCompiler(s.context);
  if (!ok) {
    if (s.context) JS_FreeContext(s.context);
    JS_FreeRuntime(s.runtime);
    // Only the host's ceiling makes this the run's heap_limit; a sandbox that cannot start within
    // its own heap failed to be created.
    if (s.hit == SandboxLimit::Heap && s.host_heap_full) throw std::bad_alloc();
    throw std::runtime_error("vantorel: the JavaScript sandbox could not be created");
  }
}

JsSandbox::~JsSandbox() {
  JS_FreeContext(impl_->context);
  JS_FreeRuntime(impl_->runtime);
}

std::uint64_t JsSandbox::operations_used() const { return impl_->used(); }

bool JsSandbox::charge(std::uint64_t operations) {
  impl_->rearm(operations);
  return impl_->hit == SandboxLimit::None;
}

SandboxLimit JsSandbox::limit_hit() const { return impl_->hit; }

bool JsSandbox::host_heap_full() const {
  return impl_->hit == SandboxLimit::Heap && impl_->host_heap_full;
}

namespace {

// Owns one JSValue of one context.
class Value {
 public:
  Value(JSContext* ctx, JSValue value) : ctx_(ctx), value_(value) {}
  ~Value() { JS_FreeValue(ctx_, value_); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  JSValue get() const { return value_; }
  bool exception() const { return JS_IsException(value_); }

 private:
  JSContext* ctx_;
  JSValue value_;
};

// The value's string form; nullopt, with what the conversion threw dropped, when it has none.
std::optional<std::string> string_form(JSContext* ctx, JSValueConst value) {
  std::size_t length = 0;
  const char* text = JS_ToCStringLen(ctx, &length, value);
  if (!text) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  std::string out(text, length);
  JS_FreeCString(ctx, text);
  return out;
}

std::string to_text(JSContext* ctx, JSValueConst value) {
  return string_form(ctx, value).value_or(std::string());
}

// What the program threw, as a failure's message: never empty for a value that has no string
// form, which would leave the user with no clue at all.
std::string thrown_text(JSContext* ctx, JSValueConst value) {
  if (auto text = string_form(ctx, value)) return *std::move(text);
  const char* what = JS_IsSymbol(value) ? "a Symbol" : "an object with no string form";
  return std::string("the program threw ") + what +
         ", which has no text to report; throw an Error with a message instead";
}

// "line:column" of the innermost frame of `stack` that lies in the program text.
std::string position_in(const std::string& stack, const std::string& source_id) {
  std::string marker = source_id + ":";
  std::size_t line_start = 0;
  while (line_start < stack.size()) {
    std::size_t line_end = stack.find('\n', line_start);
    if (line_end == std::string::npos) line_end = stack.size();
    std::string_view line(stack.data() + line_start, line_end - line_start);
    std::size_t at = line.find(marker);
    if (at != std::string_view::npos) {
      std::string_view rest = line.substr(at + marker.size());
      std::size_t close = rest.find(')');
      return std::string(rest.substr(0, close));
    }
    line_start = line_end + 1;
  }
  return {};
}

}  // namespace

namespace {

// Run commands cross between the program and the runtime as values, converted here rather than
// through JSON texts. What crosses is JSON data, read as JSON.stringify reads it: own
// enumerable string keys, functions and symbols left out (null inside arrays), numbers that are
// not finite as null. Reading an object may run the program's getters.
constexpr int kMaxDepth = 512;

struct NotJson {
  std::string reason;
};

// QuickJS writes a lone surrogate as its three-byte form (ED A0..BF xx), which is not UTF-8: no
// result, journal or record could hold it.
void refuse_lone_surrogate(std::string_view text) {
  for (std::size_t at = text.find('\xED'); at != std::string_view::npos;
       at = text.find('\xED', at + 1)) {
    if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) {
      throw NotJson{"it holds a string with a lone surrogate, which is not Unicode text"};
    }
  }
}

// One reading of a run command's arguments. The copy is held to what is left of the program's
// heap (an array of 2^32 holes would otherwise become 2^32 nulls), counted as the engine stores
// it, roughly; and the clock and the cancellation flag are looked at as it goes, since reading
// an array's elements is ticks but reading an object's members is not.
struct Reading {
  JsSandbox::Impl& sandbox;
  std::size_t bytes_left;
  std::uint64_t values = 0;
  std::vector<const void*> path;  // the objects being read, outermost first: meeting one again is a cycle

  // false (with the script ending) once the copy outgrows the heap or a limit is hit.
  bool spend(JSContext* ctx, std::size_t bytes) {
    if (bytes > bytes_left) {
      sandbox.trip(SandboxLimit::Heap);
    } else {
      bytes_left -= bytes;
      if (++values % 1024 == 0) sandbox.check_clock();
    }
    if (!sandbox.ended()) return true;
    JS_ThrowUncatchable(ctx);
    return false;
  }
};

// What a value costs beside its text: a JSON value, and a member's or a string's bookkeeping.
constexpr std::size_t kValueBytes = sizeof(json);
constexpr std::size_t kTextBytes = 32;
constexpr std::size_t kMemberBytes = 64;

bool to_json_members(JSContext* ctx, JSValueConst value, json& out, Reading& reading);

// false (with the exception pending) when the program's code threw while being read.
bool to_json(JSContext* ctx, JSValueConst value, json& out, Reading& reading) {
  std::vector<const void*>& path = reading.path;
  if (!reading.spend(ctx, kValueBytes)) return false;
  if (path.size() > static_cast<std::size_t>(kMaxDepth)) {
    throw NotJson{"it nests deeper than " + std::to_string(kMaxDepth) + " levels"};
  }
  const int tag = JS_VALUE_GET_TAG(value);
  if (tag == JS_TAG_INT) {
    out = static_cast<std::int64_t>(JS_VALUE_GET_INT(value));
    return true;
  }
  if (JS_IsNumber(value)) {
    double number = 0;
    if (JS_ToFloat64(ctx, &number, value) != 0) return false;
    if (!std::isfinite(number)) {
      out = nullptr;
    } else if (std::trunc(number) == number && std::fabs(number) < 9007199254740992.0) {
      out = static_cast<std::int64_t>(number);
    } else {
      out = number;
    }
    return true;
  }
  if (JS_IsBool(value)) {
    out = JS_VALUE_GET_BOOL(value) != 0;
    return true;
  }
  if (JS_IsNull(value) || JS_IsUndefined(value) || JS_IsFunction(ctx, value) || JS_IsSymbol(value)) {
    out = nullptr;
    return true;
  }
  if (JS_IsString(value)) {
    std::size_t length = 0;
    const char* text = JS_ToCStringLen(ctx, &length, value);
    if (!text) return false;
    if (!reading.spend(ctx, kTextBytes + length)) {
      JS_FreeCString(ctx, text);
      return false;
    }
    out = std::string(text, length);
    JS_FreeCString(ctx, text);
    refuse_lone_surrogate(out.get_ref<const std::string&>());
    return true;
  }
  if (JS_IsBigInt(value)) throw NotJson{"it holds a BigInt"};
  if (!JS_IsObject(value)) throw NotJson{"it holds a value JSON has no form for"};
  const void* self = JS_VALUE_GET_PTR(value);
  if (std::find(path.begin(), path.end(), self) != path.end()) {
    throw NotJson{"it contains itself"};
  }
  path.push_back(self);
  bool ok = to_json_members(ctx, value, out, reading);
  path.pop_back();
  return ok;
}

bool to_json_members(JSContext* ctx, JSValueConst value, json& out, Reading& reading) {
  if (JS_IsArray(value)) {
    std::int64_t length = 0;
    if (JS_GetLength(ctx, value, &length) != 0) return false;
    out = json::array();
    for (std::int64_t i = 0; i < length; ++i) {
      Value item(ctx, JS_GetPropertyInt64(ctx, value, i));
      if (item.exception()) return false;
      json converted;
      if (!to_json(ctx, item.get(), converted, reading)) return false;
      out.push_back(std::move(converted));
    }
    return true;
  }
  JSPropertyEnum* properties = nullptr;
  std::uint32_t count = 0;
  if (JS_GetOwnPropertyNames(ctx, &properties, &count, value,
                             JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) != 0) {
    return false;
  }
  out = json::object();
  // Names are unique as listed: members are appended, not looked up one by one among those
  // before them (quadratic in an object of thousands, such as a large graph's nodes), into room
  // made once (as much as what is left of the heap could hold), so that growing does not copy
  // the members read so far.
  json::object_t& members = out.get_ref<json::object_t&>();
  members.reserve(std::min<std::size_t>(count, reading.bytes_left / sizeof(json::object_t::value_type)));
  bool ok = true;
  try {
    for (std::uint32_t i = 0; ok && i < count; ++i) {
      Value member(ctx, JS_GetProperty(ctx, value, properties[i].atom));
      if (member.exception()) {
        ok = false;
        break;
      }
      if (JS_IsUndefined(member.get()) || JS_IsFunction(ctx, member.get()) ||
          JS_IsSymbol(member.get())) {
        continue;
      }
      std::size_t length = 0;
      const char* key = JS_AtomToCStringLen(ctx, &length, properties[i].atom);
      if (!key) {
        ok = false;
        break;
      }
      std::string name(key, length);
      JS_FreeCString(ctx, key);
      refuse_lone_surrogate(name);
      json converted;
      ok = reading.spend(ctx, kMemberBytes + length) &&
           to_json(ctx, member.get(), converted, reading);
      if (ok) members.emplace_back(std::move(name), std::move(converted));
    }
  } catch (...) {
    JS_FreePropertyEnum(ctx, properties, count);
    throw;
  }
  JS_FreePropertyEnum(ctx, properties, count);
  return ok;
}

// What main's output text becomes once read into a value, counted as Reading counts a run
// command's arguments, without building it: the text is in the sandbox's heap, the value would
// not be, and a short text of empty arrays ([[],[],...]) is many values. Stops (false) past
// `bytes_left` or once a limit is hit; the clock is looked at as it goes. A json::sax_parse
// handler.
struct OutputCost {
  JsSandbox::Impl& sandbox;
  std::size_t bytes_left;
  std::size_t bytes = 0;
  std::uint64_t values = 0;
  bool over = false;

  bool spend(std::size_t more) {
    if (more > bytes_left - bytes) {
      over = true;
      return false;
    }
    bytes += more;
    if (++values % 4096 == 0) sandbox.check_clock();
    return !sandbox.ended();
  }
  bool null() { return spend(kValueBytes); }
  bool boolean(bool) { return spend(kValueBytes); }
  bool number_integer(json::number_integer_t) { return spend(kValueBytes); }
  bool number_unsigned(json::number_unsigned_t) { return spend(kValueBytes); }
  bool number_float(json::number_float_t, const std::string&) { return spend(kValueBytes); }
  bool string(std::string& text) { return spend(kValueBytes + kTextBytes + text.size()); }
  bool binary(json::binary_t&) { return spend(kValueBytes); }
  bool start_object(std::size_t) { return spend(kValueBytes); }
  bool key(std::string& name) { return spend(kMemberBytes + name.size()); }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return spend(kValueBytes); }
  bool end_array() { return true; }
  // A text that does not read back is parse_json()'s to report.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }
};

// main's output, read from its JSON text within what is left of the run's heap and of the host's
// ceiling, like every other value that leaves the sandbox; nullopt with the limit hit (the heap,
// or the clock while counting). Throws json::exception for a text that does not read back.
std::optional<json> read_output(JsSandbox::Impl& sandbox, JSContext* ctx, JSValueConst text) {
  std::size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, text);
  if (!chars) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    sandbox.trip(SandboxLimit::Heap);  // the UTF-8 copy did not fit
    return std::nullopt;
  }
  struct Held {
    JSContext* ctx;
    const char* chars;
    ~Held() { JS_FreeCString(ctx, chars); }
  } held{ctx, chars};
  const std::string_view view(chars, length);
  OutputCost cost{sandbox, sandbox.heap_hard_limit > sandbox.allocated
                               ? sandbox.heap_hard_limit - sandbox.allocated
                               : 0};
  json::sax_parse(view.begin(), view.end(), &cost);
  if (cost.over) sandbox.trip(SandboxLimit::Heap);
  // The host's share is taken for as long as the sandbox lives, which the run's result outlives
  // only once the run is over.
  if (sandbox.ended() || sandbox.refuse(cost.bytes)) return std::nullopt;
  sandbox.allocated += cost.bytes;
  return parse_json(view);
}

// A new JavaScript value of `value`; JS_EXCEPTION when the heap is exhausted. Members are
// defined, never assigned, so no setter or prototype of the program's is reached.
JSValue from_json(JSContext* ctx, const json& value) {
  switch (value.type()) {
    case json::value_t::null: return JS_NULL;
    case json::value_t::boolean: return JS_NewBool(ctx, value.get<bool>());
    case json::value_t::number_integer: return JS_NewInt64(ctx, value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      std::uint64_t number = value.get<std::uint64_t>();
      return number <= static_cast<std::uint64_t>(INT64_MAX)
                 ? JS_NewInt64(ctx, static_cast<std::int64_t>(number))
                 : JS_NewFloat64(ctx, static_cast<double>(number));
    }
    case json::value_t::number_float: return JS_NewFloat64(ctx, value.get<double>());
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      return JS_NewStringLen(ctx, text.data(), text.size());
    }
    case json::value_t::array: {
      JSValue array = JS_NewArray(ctx);
      if (JS_IsException(array)) return array;
      std::uint32_t index = 0;
      for (const json& item : value) {
        JSValue converted = from_json(ctx, item);
        if (JS_IsException(converted) ||
            JS_DefinePropertyValueUint32(ctx, array, index++, converted, JS_PROP_C_W_E) < 0) {
          JS_FreeValue(ctx, array);
          return JS_EXCEPTION;
        }
      }
      return array;
    }
    case json::value_t::object: {
      JSValue object = JS_NewObject(ctx);
      if (JS_IsException(object)) return object;
      for (const auto& [key, item] : value.items()) {
        JSValue converted = from_json(ctx, item);
        JSAtom atom = JS_IsException(converted) ? JS_ATOM_NULL : JS_NewAtomLen(ctx, key.data(), key.size());
        bool defined = atom != JS_ATOM_NULL &&
                       JS_DefinePropertyValue(ctx, object, atom, converted, JS_PROP_C_W_E) >= 0;
        if (atom != JS_ATOM_NULL) JS_FreeAtom(ctx, atom);
        if (!defined) {
          if (atom == JS_ATOM_NULL) JS_FreeValue(ctx, converted);
          JS_FreeValue(ctx, object);
          return JS_EXCEPTION;
        }
      }
      return object;
    }
    default: return JS_NULL;
  }
}

// The prelude's host(command, args) function: calls the sandbox's command handler. No C++
// exception may cross QuickJS's C frames, so every one is turned into a script error here.
JSValue host_command(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto* sandbox = static_cast<JsSandbox::Impl*>(JS_GetContextOpaque(ctx));
  if (argc < 2 || !sandbox || !sandbox->handler) {
    return JS_ThrowInternalError(ctx, "no run commands here");
  }
  // The run has ended: a program that caught that gets no more commands served.
  if (sandbox->ended()) return JS_ThrowUncatchable(ctx);
  std::string command = to_text(ctx, argv[0]);
  std::string failure;
  try {
    json args;
    std::size_t left = sandbox->heap_hard_limit > sandbox->allocated
                           ? sandbox->heap_hard_limit - sandbox->allocated
                           : 0;
    Reading reading{*sandbox, left, 0, {}};
    if (!to_json(ctx, argv[1], args, reading)) return JS_EXCEPTION;
    json result = sandbox->handler(command, args);
    return from_json(ctx, result);
  } catch (const NotJson& error) {
    return JS_ThrowTypeError(ctx, "run.%s: its arguments are not JSON data: %s", command.c_str(),
                             error.reason.c_str());
  } catch (const ScriptSuspension&) {
    sandbox->end_for_command();
    return JS_ThrowUncatchable(ctx);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  return JS_ThrowInternalError(ctx, "%s", failure.c_str());
}

// The vocabulary costs the program what its calls and the program's data they walk cost, not
// what the prelude's own JavaScript does to record them. The prelude wraps each vocabulary
// function with quiet(), which runs it uncounted (the program's call of the wrapper is its one
// tick), and goes through billed(fn, this, ...args) wherever it reads the program's data, so
// that the program's getters, toJSON methods and proxy traps, and the elements a builtin walks,
// are counted as the program's. The clock and cancellation are looked at throughout.
JsSandbox::Impl& sandbox_of(JSContext* ctx) {
  return *static_cast<JsSandbox::Impl*>(JS_GetRuntimeOpaque(JS_GetRuntime(ctx)));
}

JSValue quiet_call(JSContext* ctx, JSValueConst this_value, int argc, JSValueConst* argv, int,
                   JSValueConst* data) {
  JsSandbox::Impl& sandbox = sandbox_of(ctx);
  bool was = sandbox.counting;
  sandbox.set_counting(false);
  JSValue result = JS_Call(ctx, data[0], this_value, argc, argv);
  sandbox.set_counting(was);
  return result;
}

JSValue quiet(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1 || !JS_IsFunction(ctx, argv[0])) return JS_ThrowTypeError(ctx, "quiet(function)");
  std::int64_t length = 0;
  if (JS_GetLength(ctx, argv[0], &length) != 0) return JS_EXCEPTION;
  JSValue wrapper = JS_NewCFunctionData(ctx, &quiet_call, static_cast<int>(length), 0, 1, argv);
  if (JS_IsException(wrapper)) return wrapper;
  JSValue name = JS_GetPropertyStr(ctx, argv[0], "name");
  if (JS_IsException(name) ||
      JS_DefinePropertyValueStr(ctx, wrapper, "name", name, JS_PROP_CONFIGURABLE) < 0) {
    JS_FreeValue(ctx, wrapper);
    return JS_EXCEPTION;
  }
  return wrapper;
}

JSValue billed(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 2) return JS_ThrowTypeError(ctx, "billed(function, this, ...arguments)");
  JsSandbox::Impl& sandbox = sandbox_of(ctx);
  bool was = sandbox.counting;
  sandbox.set_counting(true);
  sandbox.skip_next_tick();
  JSValue result = JS_Call(ctx, argv[0], argv[1], argc - 2, argv + 2);
  sandbox.set_counting(was);
  return result;
}

}  // namespace

struct JsSandbox::Session {
  Impl& s;
  JSContext* ctx;
  const std::string& source_id;
  std::unique_ptr<Value> api;

  ScriptFailure failure() {
    Value error(ctx, JS_GetException(ctx));
    ScriptFailure out;
    // Reading the error could run the program's code (a toString, a stack getter): not once the
    // run has ended it. That code is held to the limits too, and a limit it hits (or the clock
    // running out meanwhile) is what ended the run.
    if (s.hit == SandboxLimit::None && !s.suspended) {
      out.message = thrown_text(ctx, error.get());
      if (JS_IsError(error.get())) {
        Value stack(ctx, JS_GetPropertyStr(ctx, error.get(), "stack"));
        if (JS_IsString(stack.get())) out.position = position_in(to_text(ctx, stack.get()), source_id);
      }
      s.check_clock();
    }
    out.limit = s.hit;
    if (out.limit != SandboxLimit::None) out = ScriptFailure{out.limit, {}, {}};
    return out;
  }

  // Evaluates the prelude and the program's top level; false (with the exception pending) on
  // failure.
  bool start(std::string_view program_text, JSValue host) {
    s.deadline = deadline_after(s.limits.wall_time_ms);
    // Sandboxes nest on one thread (a child program runs inside its parent's run command), so
    // each gets the stack that is actually left, less what the engine needs below it.
    std::size_t left = native_stack_left();
    std::size_t usable = left > kNativeReserve ? left - kNativeReserve : 0;
    if (usable < kLeastStack) {
      s.trip(SandboxLimit::Stack);
      JS_ThrowRangeError(ctx, "too little native stack is left to start a program");
      return false;
    }
    JS_UpdateStackTop(s.runtime);
    JS_SetMaxStackSize(s.runtime, std::min<std::size_t>(usable, s.limits.stack_bytes));
    s.counting = false;
    s.rearm(0);
    std::string prelude(authoring_prelude());  // JS_Eval needs a terminating NUL
    Value factory(ctx, JS_Eval(ctx, prelude.c_str(), prelude.size(), kPreludeFileName,
                               JS_EVAL_TYPE_GLOBAL));
    if (factory.exception()) return false;
    Value id(ctx, JS_NewStringLen(ctx, source_id.data(), source_id.size()));
    Value quiet_function(ctx, JS_NewCFunction(ctx, &quiet, "quiet", 1));
    Value billed_function(ctx, JS_NewCFunction(ctx, &billed, "billed", 2));
    JSValue args[] = {id.get(), host, quiet_function.get(), billed_function.get()};
    api = std::make_unique<Value>(ctx, JS_Call(ctx, factory.get(), JS_UNDEFINED, 4, args));
    if (api->exception()) return false;
    // The program's operations are counted from its first tick; the prelude's are not its own.
    s.counting = true;
    s.counted = 0;
    s.period = JS_GetInterruptCountdown(ctx);
    s.rearm(0);
    std::string text(program_text);
    Value evaluated(ctx, JS_Eval(ctx, text.c_str(), text.size(), source_id.c_str(),
                                 JS_EVAL_TYPE_GLOBAL));
    return !evaluated.exception();
  }

  // Calls api.<name>(args...) and returns its result; null with the exception pending. The
  // prelude's own work is not counted; what it runs of the program's is.
  std::unique_ptr<Value> call(const char* name, std::initializer_list<JSValue> args) {
    s.set_counting(false);
    Value function(ctx, JS_GetPropertyStr(ctx, api->get(), name));
    std::vector<JSValue> argv(args);
    auto result = std::make_unique<Value>(
        ctx, JS_Call(ctx, function.get(), JS_UNDEFINED, static_cast<int>(argv.size()), argv.data()));
    s.set_counting(true);
    if (result->exception()) return nullptr;
    return result;
  }

  // Runs the queued jobs, as the program's own work, until `promise` settles, none is left or a
  // limit is hit; false with the exception pending when one ended the script.
  bool run_jobs(JSValueConst promise) {
    while (JS_PromiseState(ctx, promise) == JS_PROMISE_PENDING && JS_IsJobPending(s.runtime) &&
           !s.ended()) {
      JSContext* job_context = nullptr;
      if (JS_ExecutePendingJob(s.runtime, &job_context) < 0) return false;
    }
    return true;
  }

  // main's output as a JSON text in the sandbox, the promise it returned settled first; null
  // with the exception pending, or with `never_settled` set.
  std::unique_ptr<Value> output_of(const std::string& input_text, bool& never_settled) {
    Value input(ctx, JS_NewStringLen(ctx, input_text.data(), input_text.size()));
    if (input.exception()) return nullptr;
    auto returned = call("invoke", {input.get()});
    if (!returned) return nullptr;
    if (JS_IsString(returned->get())) return returned;
    const JSValueConst promise = returned->get();
    if (!run_jobs(promise)) return nullptr;
    const JSPromiseStateEnum state = JS_PromiseState(ctx, promise);
    if (state == JS_PROMISE_PENDING) {
      never_settled = true;
      return nullptr;
    }
    Value value(ctx, JS_PromiseResult(ctx, promise));
    return call("settle", {JS_NewBool(ctx, state == JS_PROMISE_FULFILLED), value.get()});
  }
};

JsSandbox::AuthoringOutcome JsSandbox::evaluate_authoring(const std::string& source_id,
                                                          std::string_view program_text) {
  Impl& s = *impl_;
  Session session{s, s.context, source_id, nullptr};
  AuthoringOutcome outcome;
  if (!session.start(program_text, JS_UNDEFINED)) {
    outcome.failure = session.failure();
    return outcome;
  }
  // A limit tripped inside a caught exception still ends the program.
  if (s.hit != SandboxLimit::None) {
    outcome.failure.limit = s.hit;
    return outcome;
  }
  auto collected = session.call("collect", {});
  if (!collected) {
    outcome.failure = session.failure();
    return outcome;
  }
  outcome.collected = to_text(s.context, collected->get());
  // A builtin that ran past the wall time, or a cancel, with no tick after it to notice.
  s.check_clock();
  outcome.ok = s.hit == SandboxLimit::None;
  if (!outcome.ok) outcome.failure.limit = s.hit;
  return outcome;
}

JsSandbox::RunOutcome JsSandbox::evaluate_run(const std::string& source_id,
                                              std::string_view program_text, const json& input,
                                              CommandHandler handler) {
  Impl& s = *impl_;
  s.handler = std::move(handler);
  JS_SetContextOpaque(s.context, &s);
  Value host(s.context, JS_NewCFunction(s.context, &host_command, "host", 2));
  Session session{s, s.context, source_id, nullptr};
  RunOutcome outcome;
  auto finish_failure = [&] {
    outcome.failure = session.failure();
    outcome.suspended = s.suspended;
    return std::move(outcome);
  };
  if (!session.start(program_text, host.get())) return finish_failure();
  bool never_settled = false;
  auto output = session.output_of(dump_json(input), never_settled);
  if (!output && !never_settled) return finish_failure();
  // main returned, but a builtin may have run past the wall time, or the run been cancelled,
  // with no tick after it to notice; or it caught what a run command ended the run with.
  s.check_clock();
  if (s.ended()) {
    outcome.failure.limit = s.hit;
    outcome.suspended = s.suspended;
    return outcome;
  }
  if (never_settled) {
    outcome.failure.message =
        "main returned a promise that never settled: no job was left that could settle it. A "
        "program has no timers or I/O, and run commands return their results at once: await "
        "only promises the program settles itself";
    return outcome;
  }
  std::optional<json> read = read_output(s, s.context, output->get());
  if (!read) {
    outcome.failure.limit = s.hit;
    return outcome;
  }
  outcome.output = *std::move(read);
  outcome.ok = true;
  return outcome;
}

std::string_view limit_name(SandboxLimit limit) {
  switch (limit) {
    case SandboxLimit::Heap: return "heap";
    case SandboxLimit::Stack: return "stack";
    case SandboxLimit::Operations: return "operation";
    case SandboxLimit::WallTime: return "wall-time";
    case SandboxLimit::Cancelled: return "cancelled";
    case SandboxLimit::None: break;
  }
  return "none";
}

}  // namespace vantorel::program::detail
