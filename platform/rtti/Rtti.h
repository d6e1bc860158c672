// Run-time type information: classes found by qualified name ("Unit.TClass"), their methods and
// properties found by name, and calls with a list of values. Packages register their classes; the
// host and the module reach each other's classes only through here.
#pragma once

#include "platform/redact/Redact.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace rtti {

// Root of every class that can be reached by name.
class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

enum class TTypeKind { Void, String, Integer, Boolean, Object };
using TValue = std::variant<std::monostate, std::string, std::int64_t, bool, TObject*>;

TTypeKind KindOf(const TValue& value);
std::string_view KindName(TTypeKind kind);

// How a call by name ended; errors are values, so nothing is thrown across a library boundary.
enum class TInvokeStatus { Ok, NoSuchClass, NoSuchMethod, NoSuchProperty, WrongArguments, Raised };

struct TInvokeResult {
  TInvokeStatus Status = TInvokeStatus::Ok;
  std::string Error;  // empty when Status is Ok
  TValue Value;
  bool Ok() const { return Status == TInvokeStatus::Ok; }
  static TInvokeResult Fail(TInvokeStatus status, std::string message);
};

struct TRttiParameter {
  std::string Name;
  TTypeKind Kind;
};

// Invokers are built inside the library that owns the code (see Method/ClassMethod below), so any
// exception is caught on that side and comes back as TInvokeStatus::Raised.
using TInvoker = std::function<TInvokeResult(TObject* self, std::span<const TValue> args)>;

struct TRttiMethod {
  std::string Name;
  bool IsClassMethod = false;
  std::vector<TRttiParameter> Parameters;
  TTypeKind ReturnKind = TTypeKind::Void;
  TInvoker Invoke;
};

struct TRttiProperty {
  std::string Name;
  TTypeKind Kind;
  TInvoker Get;  // called with no arguments
};

struct TRttiClass {
  std::string UnitName;
  std::string ClassName;
  std::type_index Type;
  std::vector<TRttiMethod> Methods;
  std::vector<TRttiProperty> Properties;

  std::string QualifiedName() const { return UnitName + "." + ClassName; }
  const TRttiMethod* FindMethod(std::string_view name) const;
  const TRttiProperty* FindProperty(std::string_view name) const;
};

// Raise when the layout of TRttiClass or of anything it holds changes.
#define VORNAL_RTTI_LAYOUT "1"

#define VORNAL_RTTI_STR2(x) #x
#define VORNAL_RTTI_STR(x) VORNAL_RTTI_STR2(x)
#if defined(_LIBCPP_VERSION)
#define VORNAL_RTTI_STDLIB "libc++ abi " VORNAL_RTTI_STR(_LIBCPP_ABI_VERSION)
#elif defined(__GLIBCXX__) && defined(_GLIBCXX_DEBUG)
#define VORNAL_RTTI_STDLIB "libstdc++ cxx11-abi " VORNAL_RTTI_STR(_GLIBCXX_USE_CXX11_ABI) " debug"
#elif defined(__GLIBCXX__)
#define VORNAL_RTTI_STDLIB "libstdc++ cxx11-abi " VORNAL_RTTI_STR(_GLIBCXX_USE_CXX11_ABI)
#elif defined(_MSC_VER)
#define VORNAL_RTTI_STDLIB "msvc " VORNAL_RTTI_STR(_MSC_VER) " iterator-debug " VORNAL_RTTI_STR(_ITERATOR_DEBUG_LEVEL)
#else
#error "unknown C++ library: give it a tag here"
#endif

// The class information crosses a library boundary as C++ objects, so both sides must agree on
// their layout: the tag names it, the C++ library, the pointer size and the sizes of the records
// as the code that includes this header lays them out (another packing or alignment, or a layout
// change without a new VORNAL_RTTI_LAYOUT, shows there). A host registers a package's classes only
// when the package's tag is its own. Internal linkage on purpose: each library computes its own
// tag, and no loader can merge the host's with the package's.
static inline const char* TypeInfoAbi() {
  static const std::string tag = "rtti.TRttiClass " VORNAL_RTTI_LAYOUT "; " VORNAL_RTTI_STDLIB "; " +
                                 std::to_string(sizeof(void*) * 8) + "-bit; sizes class " +
                                 std::to_string(sizeof(TRttiClass)) + " method " + std::to_string(sizeof(TRttiMethod)) +
                                 " property " + std::to_string(sizeof(TRttiProperty)) + " parameter " +
                                 std::to_string(sizeof(TRttiParameter)) + " value " + std::to_string(sizeof(TValue));
  return tag.c_str();
}

// The process-wide registry of classes.
class TRttiContext {
public:
  static TRttiContext& Global();

  // Registering a second class under a taken qualified name fails (returns false).
  bool Register(const TRttiClass& cls);
  void Unregister(const TRttiClass& cls);

  const TRttiClass* FindType(std::string_view qualifiedName) const;
  const TRttiClass* FindType(const std::type_index& type) const;

  TInvokeResult Invoke(std::string_view qualifiedName, std::string_view method, std::span<const TValue> args) const;
  TInvokeResult InvokeOn(TObject* object, std::string_view method, std::span<const TValue> args) const;
  TInvokeResult GetProperty(TObject* object, std::string_view property) const;

private:
  const TRttiClass* ClassOf(TObject* object) const;
  mutable std::mutex FLock;
  std::map<std::string, const TRttiClass*, std::less<>> FByName;
  std::map<std::type_index, const TRttiClass*> FByType;
};

// Checks an argument list against a method's parameters; empty when it fits.
std::string CheckArguments(const TRttiMethod& method, std::span<const TValue> args);

namespace detail {

template <class T> struct Kind;
template <> struct Kind<void> { static constexpr TTypeKind value = TTypeKind::Void; };
template <> struct Kind<std::string> { static constexpr TTypeKind value = TTypeKind::String; };
template <> struct Kind<bool> { static constexpr TTypeKind value = TTypeKind::Boolean; };
template <> struct Kind<int> { static constexpr TTypeKind value = TTypeKind::Integer; };
template <> struct Kind<std::int64_t> { static constexpr TTypeKind value = TTypeKind::Integer; };
template <class T> struct Kind<T*> { static constexpr TTypeKind value = TTypeKind::Object; };
template <class T>
  requires std::is_enum_v<T>
struct Kind<T> {
  static constexpr TTypeKind value = TTypeKind::Integer;
};

template <class T> using Plain = std::remove_cvref_t<T>;

template <class T> Plain<T> From(const TValue& v) {
  using P = Plain<T>;
  if constexpr (std::is_same_v<P, std::string>) return std::get<std::string>(v);
  else if constexpr (std::is_same_v<P, bool>) return std::get<bool>(v);
  else if constexpr (std::is_integral_v<P> || std::is_enum_v<P>) return static_cast<P>(std::get<std::int64_t>(v));
  else return dynamic_cast<P>(std::get<TObject*>(v));
}

// The arguments of one call, held as values, so that a parameter taken by reference (a var
// parameter such as a close handler's action) binds to one of them.
template <class... A, std::size_t... I>
std::tuple<Plain<A>...> Arguments(std::span<const TValue> args, std::index_sequence<I...>) {
  return {From<A>(args[I])...};
}

template <class R> TValue To(R&& r) {
  using P = Plain<R>;
  if constexpr (std::is_same_v<P, std::string> || std::is_same_v<P, bool>) return TValue(std::forward<R>(r));
  else if constexpr (std::is_integral_v<P>) return TValue(static_cast<std::int64_t>(r));
  else return TValue(static_cast<TObject*>(r));
}

template <class F> TInvokeResult Guard(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    return TInvokeResult::Fail(TInvokeStatus::Raised, redact::Redact(e.what()));  // may reach a log or a dialog
  } catch (...) {
    return TInvokeResult::Fail(TInvokeStatus::Raised, "unknown error");
  }
}

template <class R, class Call> TInvokeResult Run(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    return {};
  } else {
    TInvokeResult result;
    result.Value = To(call());
    return result;
  }
}

template <class... A, std::size_t... I>
std::vector<TRttiParameter> Params(const std::array<std::string_view, sizeof...(A)>& names, std::index_sequence<I...>) {
  return {TRttiParameter{std::string(names[I]), Kind<Plain<A>>::value}...};
}

}  // namespace detail

// A class method (static function) with named parameters.
template <class R, class... A>
TRttiMethod ClassMethod(std::string name, std::array<std::string_view, sizeof...(A)> names, R (*fn)(A...)) {
  TRttiMethod m;
  m.Name = std::move(name);
  m.IsClassMethod = true;
  m.ReturnKind = detail::Kind<detail::Plain<R>>::value;
  m.Parameters = detail::Params<A...>(names, std::index_sequence_for<A...>{});
  m.Invoke = [fn](TObject*, std::span<const TValue> args) -> TInvokeResult {
    return detail::Guard([&] {
      auto values = detail::Arguments<A...>(args, std::index_sequence_for<A...>{});
      return detail::Run<R>([&] { return std::apply(fn, values); });
    });
  };
  return m;
}

// An instance method of C with named parameters.
template <class C, class R, class... A>
TRttiMethod Method(std::string name, std::array<std::string_view, sizeof...(A)> names, R (C::*fn)(A...)) {
  TRttiMethod m;
  m.Name = std::move(name);
  m.ReturnKind = detail::Kind<detail::Plain<R>>::value;
  m.Parameters = detail::Params<A...>(names, std::index_sequence_for<A...>{});
  m.Invoke = [fn](TObject* self, std::span<const TValue> args) -> TInvokeResult {
    return detail::Guard([&]() -> TInvokeResult {
      auto* obj = dynamic_cast<C*>(self);
      if (!obj) return TInvokeResult::Fail(TInvokeStatus::WrongArguments, "object is not of the method's class");
      auto values = detail::Arguments<A...>(args, std::index_sequence_for<A...>{});
      return detail::Run<R>([&] { return std::apply([&](auto&... v) { return (obj->*fn)(v...); }, values); });
    });
  };
  return m;
}

// A readable property of C.
template <class C, class R> TRttiProperty Property(std::string name, R (C::*getter)() const) {
  TRttiProperty p;
  p.Name = std::move(name);
  p.Kind = detail::Kind<detail::Plain<R>>::value;
  p.Get = [getter](TObject* self, std::span<const TValue>) -> TInvokeResult {
    return detail::Guard([&]() -> TInvokeResult {
      auto* obj = dynamic_cast<const C*>(self);
      if (!obj) return TInvokeResult::Fail(TInvokeStatus::WrongArguments, "object is not of the property's class");
      TInvokeResult r;
      r.Value = detail::To((obj->*getter)());
      return r;
    });
  };
  return p;
}

// Turns a failed result into an exception, for callers inside one library that want one.
class ERttiError : public std::runtime_error {
public:
  ERttiError(TInvokeStatus status, const std::string& message) : std::runtime_error(message), Status(status) {}
  TInvokeStatus Status;
};
TValue ValueOrThrow(TInvokeResult result);

// Reads a value as text: strings as they are, numbers in decimal, booleans as "True"/"False".
std::string ValueAsText(const TValue& value);

}  // namespace rtti
