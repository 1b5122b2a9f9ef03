// Configuration expressions: parsing, evaluation against step and machine
// contexts, and the failures that make an expression "not evaluable".
#include "lib/config/Expression.h"

#include <gtest/gtest.h>

namespace {

MapExprContext machine() {
  MapExprContext m;
  m.set("LoadAvg", ExprValue::real(0.75));
  m.set("KeyboardIdle", ExprValue::integer(1200));
  m.set("Cpus", ExprValue::integer(8));
  m.set("Memory", ExprValue::integer(16000));
  m.set("Arch", ExprValue::text("x86_64"));
  m.set("CustomMetric", ExprValue::integer(7));
  return m;
}

TEST(Expression, EvaluatesTruthValues) {
  MapExprContext m = machine();
  MapExprContext step;
  step.set("Memory", ExprValue::integer(100));  // the step's context is asked first
  const struct {
    const char* text;
    int result;
  } cases[] = {
      {"T", 1},
      {"FALSE", 0},
      {"true && f", 0},
      {"LoadAvg <= 2", 1},
      {"loadavg > 0.75", 0},
      {"LoadAvg >= 0.75", 1},
      {"KeyboardIdle > 15 * 60", 1},
      {"(LoadAvg < 0.3) || (KeyboardIdle > 900)", 1},
      {"!(Cpus == 8)", 0},
      {"Cpus != 8 || CustomMetric == 7", 1},
      {"Arch == \"x86_64\"", 1},
      {"Arch != \"ppc64\" && Arch < \"y\"", 1},
      {"Memory == 100", 1},
      {"Cpus - 2 * 3 == 2", 1},
      {"(Cpus - 2) * 3 == 18", 1},
      {"Cpus / 3 == 2 && Cpus % 3 == 2", 1},
      {"-Cpus + 8 == 0", 1},
      {"Cpus / 3.0 > 2.6", 1},
      {"1 < 2 == 1", 1},
      {"CustomMetric", 1},
      {"CustomMetric - 7", 0},
      {"F && UnknownName", 0},  // short circuit: the right side is not needed
      {"T || 1 / 0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int r = -5;
    ASSERT_EQ(evaluate_bool(c.text, r, &step, &m), 0);
    EXPECT_EQ(r, c.result);
  }
}

TEST(Expression, ExpressionsThatCannotBeEvaluated) {
  MapExprContext m = machine();
  const char* cases[] = {
      "UnknownName > 1",   // no such variable
      "Arch > 2",          // string against number
      "Arch",              // string as truth value
      "Cpus / 0 > 1",      // division by zero
      "Cpus % 0",          //
      "!Arch",             //
      "-Arch == 1",        //
      "Arch * 2 == 1",     //
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    int r = 42;
    EXPECT_LT(evaluate_bool(text, r, nullptr, &m), 0);
    EXPECT_EQ(r, 42) << "the result is left alone";
  }
  int r = 0;
  EXPECT_LT(evaluate_bool("LoadAvg < 1", r, nullptr, nullptr), 0) << "no context at all";
  EXPECT_LT(evaluate_bool(static_cast<const Expression*>(nullptr), r, nullptr, &m), 0);
}

TEST(Expression, AListOfTextsIsComparedByMembership) {
  MapExprContext m;
  m.set("Feature", ExprValue::texts({"gpu", "ssd"}));
  m.set("Class", ExprValue::texts({}));
  const struct {
    const char* text;
    int result;  // -1: cannot be evaluated
  } cases[] = {
      {"Feature == \"gpu\"", 1},
      {"\"ssd\" == Feature", 1},
      {"Feature == \"gpu\" && Feature == \"ssd\"", 1},
      {"Feature == \"fpga\"", 0},
      {"Feature != \"fpga\"", 1},
      {"Feature != \"gpu\"", 0},
      {"Class == \"small\"", 0},
      {"Class != \"small\"", 1},
      {"Feature < \"z\"", -1},
      {"Feature == Feature", -1},
      {"Feature == 1", -1},
      {"Feature", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int r = -5;
    int rc = evaluate_bool(c.text, r, nullptr, &m);
    if (c.result < 0) {
      EXPECT_LT(rc, 0);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(r, c.result);
    }
  }
}

TEST(Expression, SyntaxErrors) {
  const char* cases[] = {"", "   ", "LoadAvg <=", "(Cpus > 1", "Cpus > 1)", "Cpus >> 1", "\"open",
                         "1abc", "Cpus = 8", "&& T", "Cpus 8", "#"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::string why;
    EXPECT_EQ(Expression::parse(text, &why), nullptr);
    EXPECT_FALSE(why.empty());
    int r;
    EXPECT_LT(evaluate_bool(text, r, nullptr, nullptr), 0);
  }
  // Deep nesting is refused rather than exhausting the stack.
  std::string deep(100000, '(');
  EXPECT_EQ(Expression::parse(deep + "1" + std::string(100000, ')')), nullptr);
  std::string nots(100000, '!');
  EXPECT_EQ(Expression::parse(nots + "T"), nullptr);
}

TEST(Expression, ParsedOnceEvaluatedManyTimes) {
  auto e = Expression::parse("LoadAvg <= 2");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text(), "LoadAvg <= 2");
  MapExprContext m;
  int r = -1;
  m.set("loadavg", ExprValue::real(1.0));
  ASSERT_EQ(evaluate_bool(e.get(), r, nullptr, &m), 0);
  EXPECT_EQ(r, 1);
  m.set("LOADAVG", ExprValue::real(2.5));
  ASSERT_EQ(evaluate_bool(e.get(), r, nullptr, &m), 0);
  EXPECT_EQ(r, 0);

  ExprValue v;
  auto sum = Expression::parse("Cpus * 2 + 0.5");
  MapExprContext c = machine();
  ASSERT_EQ(sum->evaluate(nullptr, &c, v), 0);
  EXPECT_EQ(v.kind(), ExprValue::Float);
  EXPECT_DOUBLE_EQ(v.asDouble(), 16.5);
}

}  // namespace
