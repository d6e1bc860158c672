/*
 * Finds classes, methods and properties by name and calls them with lists of values, giving failed
 * lookups and unfitting arguments back as results instead of exceptions. A call goes from the
 * registry to a search of the class's methods, then through a check of the argument count and
 * kinds, and only then to the stored invoker. The registry's two maps, by qualified name and by
 * C++ type, share one mutex that is held for the map access alone, so invoked code may use the
 * registry itself. It stores bare pointers: a class record must stay alive and in place while it
 * is registered or a call still uses it.
 */
#include "platform/rtti/Rtti.h"

#include <typeinfo>

namespace rtti {

// The case numbers are positions in TValue's list of alternatives, so a change of order there must
// be made here too. An empty value (index 0) reads as Void.
TTypeKind KindOf(const TValue& value) {
  switch (value.index()) {
    case 1: return TTypeKind::String;
    case 2: return TTypeKind::Integer;
    case 3: return TTypeKind::Boolean;
    case 4: return TTypeKind::Object;
    default: return TTypeKind::Void;
  }
}

std::string_view KindName(TTypeKind kind) {
  switch (kind) {
    case TTypeKind::String: return "string";
    case TTypeKind::Integer: return "integer";
    case TTypeKind::Boolean: return "boolean";
    case TTypeKind::Object: return "object";
    case TTypeKind::Void: break;
  }
  return "void";
}

TInvokeResult TInvokeResult::Fail(TInvokeStatus status, std::string message) {
  TInvokeResult r;
  r.Status = status;
  r.Error = std::move(message);
  return r;
}

// The name must match exactly, letter case included, and the first match wins, so two overloads
// under one name cannot be told apart. The result points into Methods and is good only while that
// vector is unchanged.
const TRttiMethod* TRttiClass::FindMethod(std::string_view name) const {
  for (const auto& m : Methods)
    if (m.Name == name) return &m;
  return nullptr;
}

const TRttiProperty* TRttiClass::FindProperty(std::string_view name) const {
  for (const auto& p : Properties)
    if (p.Name == name) return &p;
  return nullptr;
}

TRttiContext& TRttiContext::Global() {
  static TRttiContext context;
  return context;
}

// Registering the same record twice succeeds and changes nothing. Another record under a taken
// name is refused before the type map is touched.
bool TRttiContext::Register(const TRttiClass& cls) {
  std::lock_guard lock(FLock);
  auto [it, inserted] = FByName.emplace(cls.QualifiedName(), &cls);
  if (!inserted) return it->second == &cls;
  // Two records of one C++ type under different names both stay reachable by name, but the type
  // leads to the one registered last.
  FByType[cls.Type] = &cls;
  return true;
}

// An entry goes only when it points to this very record, so a record that Register refused cannot
// remove the holder of its name.
void TRttiContext::Unregister(const TRttiClass& cls) {
  std::lock_guard lock(FLock);
  auto it = FByName.find(cls.QualifiedName());
  if (it != FByName.end() && it->second == &cls) FByName.erase(it);
  auto t = FByType.find(cls.Type);
  if (t != FByType.end() && t->second == &cls) FByType.erase(t);
}

const TRttiClass* TRttiContext::FindType(std::string_view qualifiedName) const {
  std::lock_guard lock(FLock);
  auto it = FByName.find(qualifiedName);
  return it == FByName.end() ? nullptr : it->second;
}

const TRttiClass* TRttiContext::FindType(const std::type_index& type) const {
  std::lock_guard lock(FLock);
  auto it = FByType.find(type);
  return it == FByType.end() ? nullptr : it->second;
}

std::string CheckArguments(const TRttiMethod& method, std::span<const TValue> args) {
  if (args.size() != method.Parameters.size())
    return method.Name + " takes " + std::to_string(method.Parameters.size()) + " argument(s), " +
           std::to_string(args.size()) + " given";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& p = method.Parameters[i];
    // Kinds must be equal, nothing is converted: the integer 1 does not fit a Boolean parameter.
    // The invokers rely on this, since they read each value with std::get for the parameter's
    // type.
    if (KindOf(args[i]) != p.Kind)
      return method.Name + ": argument " + std::to_string(i + 1) + " (" + p.Name + ") must be " +
             std::string(KindName(p.Kind)) + ", not " + std::string(KindName(KindOf(args[i])));
  }
  return {};
}

namespace {
TInvokeResult Call(const TRttiClass& cls, const TRttiMethod* method, std::string_view name, TObject* self,
                   std::span<const TValue> args) {
  if (!method)
    return TInvokeResult::Fail(TInvokeStatus::NoSuchMethod,
                               "class " + cls.QualifiedName() + " has no method " + std::string(name));
  // The opposite case is allowed: a class method called on an object runs and its invoker ignores
  // the object.
  if (!method->IsClassMethod && !self)
    return TInvokeResult::Fail(TInvokeStatus::WrongArguments, std::string(name) + " needs an object");
  if (auto why = CheckArguments(*method, args); !why.empty())
    return TInvokeResult::Fail(TInvokeStatus::WrongArguments, why);
  return method->Invoke(self, args);
}
}  // namespace

TInvokeResult TRttiContext::Invoke(std::string_view qualifiedName, std::string_view method,
                                   std::span<const TValue> args) const {
  const TRttiClass* cls = FindType(qualifiedName);
  if (!cls) return TInvokeResult::Fail(TInvokeStatus::NoSuchClass, "no class " + std::string(qualifiedName));
  const TRttiMethod* m = cls->FindMethod(method);
  // Refused here because Call would report the missing object as WrongArguments. A method that was
  // not found goes on to Call, which words that error.
  if (m && !m->IsClassMethod)
    return TInvokeResult::Fail(TInvokeStatus::NoSuchMethod,
                               std::string(method) + " of " + cls->QualifiedName() + " is not a class method");
  return Call(*cls, m, method, nullptr, args);
}

const TRttiClass* TRttiContext::ClassOf(TObject* object) const {
  // typeid of the dereferenced object gives its actual class, not TObject. The match is exact: an
  // object of an unregistered subclass is not found through its registered base.
  return object ? FindType(std::type_index(typeid(*object))) : nullptr;
}

TInvokeResult TRttiContext::InvokeOn(TObject* object, std::string_view method, std::span<const TValue> args) const {
  if (!object) return TInvokeResult::Fail(TInvokeStatus::WrongArguments, "no object");
  const TRttiClass* cls = ClassOf(object);
  if (!cls) return TInvokeResult::Fail(TInvokeStatus::NoSuchClass, "the object's class is not registered");
  return Call(*cls, cls->FindMethod(method), method, object, args);
}

TInvokeResult TRttiContext::GetProperty(TObject* object, std::string_view property) const {
  if (!object) return TInvokeResult::Fail(TInvokeStatus::WrongArguments, "no object");
  const TRttiClass* cls = ClassOf(object);
  if (!cls) return TInvokeResult::Fail(TInvokeStatus::NoSuchClass, "the object's class is not registered");
  const TRttiProperty* p = cls->FindProperty(property);
  if (!p)
    return TInvokeResult::Fail(TInvokeStatus::NoSuchProperty,
                               "class " + cls->QualifiedName() + " has no property " + std::string(property));
  return p->Get(object, {});
}

TValue ValueOrThrow(TInvokeResult result) {
  if (!result.Ok()) throw ERttiError(result.Status, result.Error);
  return std::move(result.Value);
}

// Objects and empty values give an empty text, which the caller cannot tell from an empty string.
std::string ValueAsText(const TValue& value) {
  switch (KindOf(value)) {
    case TTypeKind::String: return std::get<std::string>(value);
    case TTypeKind::Integer: return std::to_string(std::get<std::int64_t>(value));
    case TTypeKind::Boolean: return std::get<bool>(value) ? "True" : "False";
    case TTypeKind::Object:
    case TTypeKind::Void: break;
  }
  return {};
}

}  // namespace rtti
