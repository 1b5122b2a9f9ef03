// Expression: the configuration's boolean and arithmetic expressions (the
// run policy's START, SUSPEND, CONTINUE, VACATE and KILL, and their like).
// Input:  the expression text, e.g. "LoadAvg <= 2 && KeyboardIdle > 900";
//         variables are looked up by name, case-insensitively, first in the
//         step's context, then in the machine's.
// Action: parses once into a tree; evaluates against the contexts given.
//         Operators, loosest first: ||  &&  == !=  < <= > >=  + -  * / %
//         and the unary ! and -, with parentheses.  Operands: integers,
//         decimal numbers, "strings", TRUE/FALSE (also T/F) and names.
//         A name may stand for a list of texts (a machine's features):
//         == is true when one of them equals the other side, != when none
//         does.
// Caveat: an unknown name, a type mismatch (a string against a number, a
//         string as a truth value) or a division by zero makes the
//         evaluation fail: evaluate_bool returns a negative value, which the
//         callers treat as "cannot evaluate".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ExprValue {
 public:
  enum Kind { Int, Float, String };

  ExprValue() = default;
  static ExprValue integer(int64_t v) { return ExprValue(Int, v, 0.0, {}); }
  static ExprValue real(double v) { return ExprValue(Float, 0, v, {}); }
  static ExprValue text(std::string v) { return ExprValue(String, 0, 0.0, std::move(v)); }
  static ExprValue boolean(bool v) { return integer(v ? 1 : 0); }
  // A list of texts: compared with == and != only (membership).
  static ExprValue texts(std::vector<std::string> v) {
    ExprValue e(String, 0, 0.0, {});
    e.list_ = true;
    e.items_ = std::move(v);
    return e;
  }

  Kind kind() const { return kind_; }
  bool isNumber() const { return kind_ != String; }
  int64_t asInt() const { return kind_ == Float ? static_cast<int64_t>(f_) : i_; }
  double asDouble() const { return kind_ == Float ? f_ : static_cast<double>(i_); }
  const std::string& asString() const { return s_; }
  bool isList() const { return list_; }
  const std::vector<std::string>& items() const { return items_; }
  std::string toString() const;

 private:
  ExprValue(Kind k, int64_t i, double f, std::string s) : kind_(k), i_(i), f_(f), s_(std::move(s)) {}
  Kind kind_ = Int;
  int64_t i_ = 0;
  double f_ = 0.0;
  std::string s_;
  bool list_ = false;
  std::vector<std::string> items_;
};

// Where an expression finds the values of its names.
class ExprContext {
 public:
  virtual ~ExprContext() = default;
  // True with the value when the context knows the name (any case).
  virtual bool lookup(const std::string& name, ExprValue& value) const = 0;
};

// A context that holds its values in a table.
class MapExprContext : public ExprContext {
 public:
  void set(const std::string& name, ExprValue v);
  bool lookup(const std::string& name, ExprValue& value) const override;

 private:
  std::map<std::string, ExprValue> values_;  // names in lower case
};

class Expression {
 public:
  struct Node;

  // The parsed expression, or null with the reason in `error`.
  static std::unique_ptr<Expression> parse(const std::string& text, std::string* error = nullptr);
  ~Expression();

  // 0 with the value, or -1 with the reason in `error`.
  int evaluate(const ExprContext* step, const ExprContext* machine, ExprValue& value,
               std::string* error = nullptr) const;

  const std::string& text() const { return text_; }

 private:
  Expression(std::string text, std::unique_ptr<Node> root);
  std::string text_;
  std::unique_ptr<Node> root_;
};

// Evaluates an expression as a truth value: 0 with result set to 0 or 1,
// negative when the expression cannot be evaluated (result unchanged).
int evaluate_bool(const Expression* expr, int& result, const ExprContext* step, const ExprContext* machine,
                  int flags = 0);
int evaluate_bool(const std::string& expr, int& result, const ExprContext* step, const ExprContext* machine,
                  int flags = 0);
