#include <gtest/gtest.h>

#include "platform/rtti/Rtti.h"

namespace {

using rtti::TInvokeStatus;
using rtti::TValue;

struct TCalls {
  static inline std::vector<std::string> Seen;
};

class TSample : public rtti::TObject {
public:
  static void Open(const std::string& a, const std::string& b) { TCalls::Seen = {a, b}; }
  static void Fail(const std::string&) { throw std::runtime_error("the call raised"); }
  static void Refuse(const std::string& key) { throw std::runtime_error("refused the key " + key); }
  void Add(const std::string& text) { Texts.push_back(text); }
  std::string Code() const { return "C-" + std::to_string(Texts.size()); }
  // A close handler's shape: the action is a var parameter the handler may change.
  enum class TAction { Keep, Free };
  void Closing(rtti::TObject* Sender, TAction& Action) {
    ClosedBy = Sender;
    Seen = Action;
    Action = TAction::Free;
  }
  std::vector<std::string> Texts;
  rtti::TObject* ClosedBy = nullptr;
  TAction Seen = TAction::Free;
};

const rtti::TRttiClass& SampleClass() {
  static const rtti::TRttiClass cls{
      "SampleUnit",
      "TSample",
      typeid(TSample),
      {rtti::ClassMethod("Open", {"xA", "xB"}, &TSample::Open), rtti::ClassMethod("Fail", {"xA"}, &TSample::Fail),
       rtti::ClassMethod("Refuse", {"xKey"}, &TSample::Refuse), rtti::Method("Add", {"AText"}, &TSample::Add),
       rtti::Method("Closing", {"Sender", "Action"}, &TSample::Closing)},
      {rtti::Property("Code", &TSample::Code)}};
  return cls;
}

class RttiTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(Ctx.Register(SampleClass())); }
  void TearDown() override { Ctx.Unregister(SampleClass()); }
  rtti::TRttiContext& Ctx = rtti::TRttiContext::Global();
};

TEST_F(RttiTest, FindsClassMethodAndParametersByName) {
  const rtti::TRttiClass* cls = Ctx.FindType("SampleUnit.TSample");
  ASSERT_NE(cls, nullptr);
  const rtti::TRttiMethod* open = cls->FindMethod("Open");
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->IsClassMethod);
  ASSERT_EQ(open->Parameters.size(), 2u);
  EXPECT_EQ(open->Parameters[0].Name, "xA");
  EXPECT_EQ(open->Parameters[1].Name, "xB");
  EXPECT_EQ(open->Parameters[1].Kind, rtti::TTypeKind::String);

  std::vector<TValue> args{std::string("one"), std::string("สอง")};
  auto r = Ctx.Invoke("SampleUnit.TSample", "Open", args);
  EXPECT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(TCalls::Seen, (std::vector<std::string>{"one", "สอง"}));
}

TEST_F(RttiTest, RefusesBadCallsWithDistinctErrors) {
  struct TCase {
    const char* Name;
    std::string Class, Method;
    std::vector<TValue> Args;
    TInvokeStatus Expected;
  };
  const TCase cases[] = {
      {"unknown class",
       "SampleUnit.TNothing",
       "Open",
       {std::string("a"), std::string("b")},
       TInvokeStatus::NoSuchClass},
      {"unit missing", "TSample", "Open", {std::string("a"), std::string("b")}, TInvokeStatus::NoSuchClass},
      {"unknown method", "SampleUnit.TSample", "Close", {}, TInvokeStatus::NoSuchMethod},
      {"instance method", "SampleUnit.TSample", "Add", {std::string("a")}, TInvokeStatus::NoSuchMethod},
      {"too few", "SampleUnit.TSample", "Open", {std::string("a")}, TInvokeStatus::WrongArguments},
      {"too many",
       "SampleUnit.TSample",
       "Open",
       {std::string("a"), std::string("b"), std::string("c")},
       TInvokeStatus::WrongArguments},
      {"wrong type", "SampleUnit.TSample", "Open", {std::string("a"), std::int64_t{2}}, TInvokeStatus::WrongArguments},
      {"raises", "SampleUnit.TSample", "Fail", {std::string("a")}, TInvokeStatus::Raised},
  };
  for (const auto& c : cases) {
    auto r = Ctx.Invoke(c.Class, c.Method, c.Args);
    EXPECT_EQ(r.Status, c.Expected) << c.Name;
    EXPECT_FALSE(r.Error.empty()) << c.Name;
  }
  EXPECT_EQ(Ctx.Invoke("SampleUnit.TSample", "Fail", std::vector<TValue>{std::string("a")}).Error, "the call raised");
  EXPECT_THROW(rtti::ValueOrThrow(Ctx.Invoke("SampleUnit.TNothing", "Open", {})), rtti::ERttiError);
}

// The error of a call comes back to the caller, who may log or show it: secrets are masked first.
TEST_F(RttiTest, AnErrorRaisedByTheCallShowsNoKnownSecret) {
  redact::Remember("Sample-Key-4711");
  const auto r = Ctx.Invoke("SampleUnit.TSample", "Refuse", std::vector<TValue>{std::string("Sample-Key-4711")});
  EXPECT_EQ(r.Status, TInvokeStatus::Raised);
  EXPECT_EQ(r.Error, "refused the key ***");
  redact::ForgetAll();
}

TEST_F(RttiTest, CallsObjectMethodsAndReadsProperties) {
  TSample sample;
  std::vector<TValue> args{std::string("text")};
  EXPECT_TRUE(Ctx.InvokeOn(&sample, "Add", args).Ok());
  EXPECT_EQ(sample.Texts, std::vector<std::string>{"text"});
  auto code = Ctx.GetProperty(&sample, "Code");
  ASSERT_TRUE(code.Ok());
  EXPECT_EQ(rtti::ValueAsText(code.Value), "C-1");
  EXPECT_EQ(Ctx.GetProperty(&sample, "Missing").Status, TInvokeStatus::NoSuchProperty);
  EXPECT_EQ(Ctx.InvokeOn(nullptr, "Add", args).Status, TInvokeStatus::WrongArguments);

  rtti::TObject unregistered;
  EXPECT_EQ(Ctx.GetProperty(&unregistered, "Code").Status, TInvokeStatus::NoSuchClass);
}

TEST_F(RttiTest, AHandlerWithAVarParameterIsCalledByName) {
  const rtti::TRttiMethod* closing = SampleClass().FindMethod("Closing");
  ASSERT_NE(closing, nullptr);
  ASSERT_EQ(closing->Parameters.size(), 2u);
  EXPECT_EQ(closing->Parameters[0].Kind, rtti::TTypeKind::Object);
  EXPECT_EQ(closing->Parameters[1].Name, "Action");
  EXPECT_EQ(closing->Parameters[1].Kind, rtti::TTypeKind::Integer);  // an enumeration reads as its number

  TSample sample, sender;
  std::vector<TValue> args{static_cast<rtti::TObject*>(&sender), std::int64_t{0}};
  auto r = Ctx.InvokeOn(&sample, "Closing", args);
  EXPECT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(sample.ClosedBy, &sender);
  EXPECT_EQ(sample.Seen, TSample::TAction::Keep);
}

TEST_F(RttiTest, ASecondClassUnderATakenNameIsRefused) {
  static const rtti::TRttiClass other{"SampleUnit", "TSample", typeid(int), {}, {}};
  EXPECT_FALSE(Ctx.Register(other));
  EXPECT_TRUE(Ctx.Register(SampleClass()));  // the same class again is fine
  EXPECT_EQ(Ctx.FindType("SampleUnit.TSample"), &SampleClass());
}

}  // namespace
