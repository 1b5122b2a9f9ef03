// Expression: parser and evaluator of configuration expressions (see
// Expression.h).
#include "lib/config/Expression.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Turns expression text into a tree and computes values from it. Parser runs once over the text,
// one method per precedence level, and each level calls the next tighter one; parentheses lead
// back to parseOr. Expression then owns the tree, and each evaluate() call walks it with an
// Evaluator of its own, asking the step's context for a name before the machine's. Parser and
// Evaluator both keep the first failure they meet. Names are folded to lower case in
// MapExprContext, not in the tree.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Limits nesting by parentheses and by unary operators together: each adds one to the depth d,
// while chains such as a + b + c leave d as it is. 200 opening parentheses still parse, the 201st
// fails.
constexpr int kMaxDepth = 200;

}  // namespace

// Text is quoted and numbers are not, so 1 and "1" stay distinct. Booleans are Int and print as 1
// or 0. Quotes inside a text are not escaped.
std::string ExprValue::toString() const {
  switch (kind_) {
    case Int: return std::to_string(i_);
    case Float: {
      char buf[64];
      // %g keeps six significant digits: 2.0 prints as 2, and 1234567.0 as 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%g", f_);
      return buf;
    }
    case String: {
      if (!list_) return "\"" + s_ + "\"";
      std::string out = "{";
      // The items a and b give {"a", "b"}; an empty list gives {}.
      for (size_t i = 0; i < items_.size(); ++i) out += (i ? ", \"" : "\"") + items_[i] + "\"";
      return out + "}";
    }
  }
  return "";
}

// Setting "LoadAvg" and then "loadavg" leaves one entry with the second value.
void MapExprContext::set(const std::string& name, ExprValue v) { values_[lower(name)] = std::move(v); }

// Folds the name just as set() does, or the keys would not match. On a miss the value is left
// untouched.
bool MapExprContext::lookup(const std::string& name, ExprValue& value) const {
  auto it = values_.find(lower(name));
  if (it == values_.end()) return false;
  value = it->second;
  return true;
}

// op decides which fields count: Literal uses value, Name uses name, Not and Neg use left alone,
// and the other operators need both children. Evaluator dereferences those children without a
// check, so the parser must never hand out a node that lacks one.
struct Expression::Node {
  enum Op { Literal, Name, Not, Neg, Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div, Mod };
  Op op = Literal;
  ExprValue value;
  std::string name;
  std::unique_ptr<Node> left, right;
};

namespace {

using Node = Expression::Node;

class Parser {
 public:
  explicit Parser(const std::string& t) : s_(t) {}

  std::unique_ptr<Node> parseAll(std::string& error) {
    // parseOr stops at the first token it cannot use and does not complain. The test for left-over
    // text below turns "1 2" into an error at offset 2.
    auto n = parseOr(0);
    skip();
    if (n && pos_ < s_.size()) fail("unexpected \"" + s_.substr(pos_, 10) + "\"");
    // Tests error_ rather than n, because left-over text is an error although a tree was built.
    if (!error_.empty()) {
      error = error_ + " at offset " + std::to_string(errpos_);
      return nullptr;
    }
    return n;
  }

 private:
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Takes the token if it comes next. On a mismatch the blanks before it stay skipped, but the
  // token itself is left for the caller's next try.
  bool eat(const char* tok) {
    skip();
    size_t n = std::char_traits<char>::length(tok);
    if (s_.compare(pos_, n, tok) != 0) return false;
    // "<" must not take the first character of "<=", "=" of "==" and so on.
    if (n == 1 && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=' && (tok[0] == '<' || tok[0] == '>' || tok[0] == '!'))
      return false;
    pos_ += n;
    return true;
  }
  // Keeps the first reason and its offset, so a later, vaguer failure cannot hide the cause. The
  // null result lets callers write "return fail(...)", and each level above passes the null on
  // without adding a reason.
  std::unique_ptr<Node> fail(const std::string& why) {
    if (error_.empty()) {
      error_ = why;
      errpos_ = pos_;
    }
    return nullptr;
  }
  static std::unique_ptr<Node> binary(Node::Op op, std::unique_ptr<Node> l, std::unique_ptr<Node> r) {
    auto n = std::make_unique<Node>();
    n->op = op;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  // Entry point for a whole expression and for each parenthesis, hence the depth check here. The
  // loop makes operators of one level group from the left: a || b || c becomes (a || b) || c. The
  // levels below work the same way.
  std::unique_ptr<Node> parseOr(int d) {
    if (d > kMaxDepth) return fail("expression nested too deeply");
    auto l = parseAnd(d);
    while (l && eat("||")) {
      auto r = parseAnd(d);
      if (!r) return nullptr;
      l = binary(Node::Or, std::move(l), std::move(r));
    }
    return l;
  }
  std::unique_ptr<Node> parseAnd(int d) {
    auto l = parseEquality(d);
    while (l && eat("&&")) {
      auto r = parseEquality(d);
      if (!r) return nullptr;
      l = binary(Node::And, std::move(l), std::move(r));
    }
    return l;
  }
  // Comparisons may be chained, and they compare results: 1 == 2 == 0 is (1 == 2) == 0, that is 0
  // == 0, which gives 1.
  std::unique_ptr<Node> parseEquality(int d) {
    auto l = parseRelation(d);
    while (l) {
      Node::Op op;
      if (eat("=="))
        op = Node::Eq;
      else if (eat("!="))
        op = Node::Ne;
      else
        break;
      auto r = parseRelation(d);
      if (!r) return nullptr;
      l = binary(op, std::move(l), std::move(r));
    }
    return l;
  }
  // The two-character tokens are tried before "<" and ">". Chaining is no range test: 3 > 2 > 1
  // becomes 1 > 1 and gives 0.
  std::unique_ptr<Node> parseRelation(int d) {
    auto l = parseAdditive(d);
    while (l) {
      Node::Op op;
      if (eat("<="))
        op = Node::Le;
      else if (eat(">="))
        op = Node::Ge;
      else if (eat("<"))
        op = Node::Lt;
      else if (eat(">"))
        op = Node::Gt;
      else
        break;
      auto r = parseAdditive(d);
      if (!r) return nullptr;
      l = binary(op, std::move(l), std::move(r));
    }
    return l;
  }
  // Grouping from the left matters here: 10 - 3 - 2 must be 5, not 9.
  std::unique_ptr<Node> parseAdditive(int d) {
    auto l = parseTerm(d);
    while (l) {
      Node::Op op;
      if (eat("+"))
        op = Node::Add;
      else if (eat("-"))
        op = Node::Sub;
      else
        break;
      auto r = parseTerm(d);
      if (!r) return nullptr;
      l = binary(op, std::move(l), std::move(r));
    }
    return l;
  }
  // The three operators share one level: 7 / 2 * 2 is (7 / 2) * 2, which gives 6 with integers.
  std::unique_ptr<Node> parseTerm(int d) {
    auto l = parseUnary(d);
    while (l) {
      Node::Op op;
      if (eat("*"))
        op = Node::Mul;
      else if (eat("/"))
        op = Node::Div;
      else if (eat("%"))
        op = Node::Mod;
      else
        break;
      auto r = parseUnary(d);
      if (!r) return nullptr;
      l = binary(op, std::move(l), std::move(r));
    }
    return l;
  }
  // Calls itself for a run such as !!x or --x without passing through parseOr, so it needs a depth
  // check of its own. Unary binds tighter than any binary operator: !a == b means (!a) == b.
  std::unique_ptr<Node> parseUnary(int d) {
    if (d > kMaxDepth) return fail("expression nested too deeply");
    if (eat("!")) {
      auto n = std::make_unique<Node>();
      n->op = Node::Not;
      n->left = parseUnary(d + 1);
      return n->left ? std::move(n) : nullptr;
    }
    if (eat("-")) {
      auto n = std::make_unique<Node>();
      n->op = Node::Neg;
      n->left = parseUnary(d + 1);
      return n->left ? std::move(n) : nullptr;
    }
    return parsePrimary(d);
  }
  std::unique_ptr<Node> parsePrimary(int d) {
    skip();
    if (pos_ >= s_.size()) return fail("missing operand");
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      // Starts again at the loosest level, one deeper. Parentheses leave no node of their own, the
      // shape of the tree alone records them.
      auto n = parseOr(d + 1);
      if (!n) return nullptr;
      if (!eat(")")) return fail("missing \")\"");
      return n;
    }
    if (c == '"') {
      // The text runs to the next quote with no escapes, so it cannot contain a quote itself. pos_
      // has not moved yet, so an unterminated string is reported at its opening quote.
      size_t end = s_.find('"', pos_ + 1);
      if (end == std::string::npos) return fail("unterminated string");
      auto n = std::make_unique<Node>();
      n->value = ExprValue::text(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return n;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      const char* start = s_.c_str() + pos_;
      char* end = nullptr;
      bool real = false;
      // Looks ahead over the run of letters, digits and dots: a dot or an e makes the literal
      // Float, so 2 is Int while 2.0 and 2e3 are Float. The choice matters later, as 7 / 2 and 7 /
      // 2.0 differ.
      for (size_t i = pos_; i < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i])) || s_[i] == '.'); ++i)
        if (s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E') real = true;
      auto n = std::make_unique<Node>();
      if (real) {
        double v = std::strtod(start, &end);
        n->value = ExprValue::real(v);
      } else {
        long long v = std::strtoll(start, &end, 10);
        n->value = ExprValue::integer(v);
      }
      // Nothing was converted, as for a lone ".".
      if (end == start) return fail("bad number");
      pos_ += static_cast<size_t>(end - start);
      // Refuses a number that runs into a word: "12ab" is a bad number at offset 2, not 12
      // followed by a name.
      if (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
        return fail("bad number");
      return n;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos_;
      // Dots belong to a name, so a.b is looked up as one name.
      while (pos_ < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' || s_[pos_] == '.'))
        ++pos_;
      std::string word = s_.substr(start, pos_ - start);
      std::string lw = lower(word);
      auto n = std::make_unique<Node>();
      // These words become literals before any lookup, so a context entry named T or False can
      // never be reached from an expression.
      if (lw == "true" || lw == "t") {
        n->value = ExprValue::boolean(true);
      } else if (lw == "false" || lw == "f") {
        n->value = ExprValue::boolean(false);
      } else {
        n->op = Node::Name;
        // Keeps the spelling of the text, which the "unknown name" message then shows.
        n->name = word;
      }
      return n;
    }
    return fail(std::string("unexpected \"") + c + "\"");
  }

  // A reference, not a copy: the text must outlive the parser. Expression::parse keeps both within
  // one call.
  const std::string& s_;
  size_t pos_ = 0;
  std::string error_;
  size_t errpos_ = 0;
};

struct Evaluator {
  // Either context may be null and is then passed over. When both know a name, the step's value
  // wins.
  const ExprContext* step;
  const ExprContext* machine;
  std::string error;

  bool fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }

  // Evaluates a node as a condition for !, && and ||. A Float is tested as a double, since asInt()
  // would cut 0.5 to 0 and make it false.
  bool truth(const Node& n, bool& out) {
    ExprValue v;
    if (!eval(n, v)) return false;
    if (!v.isNumber()) return fail("a string is not a truth value");
    out = v.kind() == ExprValue::Float ? v.asDouble() != 0.0 : v.asInt() != 0;
    return true;
  }

  // Returns false with the reason in error; callers must then ignore out. It recurses over the
  // children and leaves the tree unchanged.
  bool eval(const Node& n, ExprValue& out) {
    switch (n.op) {
      case Node::Literal:
        out = n.value;
        return true;
      case Node::Name:
        if (step && step->lookup(n.name, out)) return true;
        if (machine && machine->lookup(n.name, out)) return true;
        return fail("unknown name \"" + n.name + "\"");
      case Node::Not: {
        bool b;
        if (!truth(*n.left, b)) return false;
        out = ExprValue::boolean(!b);
        return true;
      }
      case Node::Neg: {
        ExprValue v;
        if (!eval(*n.left, v)) return false;
        if (!v.isNumber()) return fail("cannot negate a string");
        out = v.kind() == ExprValue::Float ? ExprValue::real(-v.asDouble()) : ExprValue::integer(-v.asInt());
        return true;
      }
      case Node::Or:
      case Node::And: {
        bool a;
        if (!truth(*n.left, a)) return false;
        // Short circuit: a true left side settles ||, a false one settles &&. So 0 && x gives 0
        // even when x is unknown, while 1 && x fails. The result is 0 or 1, never the operand: 5
        // || 0 gives 1.
        if (n.op == Node::Or ? a : !a) {
          out = ExprValue::boolean(a);
          return true;
        }
        bool b;
        if (!truth(*n.right, b)) return false;
        out = ExprValue::boolean(b);
        return true;
      }
      default:
        break;
    }
    ExprValue a, b;
    // The left side goes first, so its error is reported when both sides would fail.
    if (!eval(*n.left, a) || !eval(*n.right, b)) return false;
    if (!a.isNumber() || !b.isNumber()) {
      // Past this test both sides are texts or lists, as a list has the kind String too. The same
      // message serves arithmetic such as "a" + 1.
      if (a.isNumber() != b.isNumber()) return fail("a string compared with a number");
      if (a.isList() || b.isList()) {
        if (a.isList() && b.isList()) return fail("a list compared with a list");
        if (n.op != Node::Eq && n.op != Node::Ne) return fail("a list compared by order or in arithmetic");
        const ExprValue& list = a.isList() ? a : b;
        const std::string& one = a.isList() ? b.asString() : a.asString();
        bool in = false;
        // Membership, with the list on either side: {"a", "b"} == "b" gives 1 and != gives 0.
        // Items must match exactly, including case. An empty list gives 0 for == and 1 for !=.
        for (const std::string& item : list.items()) in = in || item == one;
        out = ExprValue::boolean(n.op == Node::Eq ? in : !in);
        return true;
      }
      // Texts are ordered character by character, not by numeric value: "10" < "9" is true.
      int c = a.asString().compare(b.asString());
      switch (n.op) {
        case Node::Eq: out = ExprValue::boolean(c == 0); return true;
        case Node::Ne: out = ExprValue::boolean(c != 0); return true;
        case Node::Lt: out = ExprValue::boolean(c < 0); return true;
        case Node::Le: out = ExprValue::boolean(c <= 0); return true;
        case Node::Gt: out = ExprValue::boolean(c > 0); return true;
        case Node::Ge: out = ExprValue::boolean(c >= 0); return true;
        case Node::Add: out = ExprValue::text(a.asString() + b.asString()); return true;
        default: return fail("arithmetic on strings");
      }
    }
    // One Float operand makes the whole operation real: 7 / 2 gives 3, 7 / 2.0 gives 3.5, and 1 ==
    // 1.0 is true.
    bool real = a.kind() == ExprValue::Float || b.kind() == ExprValue::Float;
    double x = a.asDouble(), y = b.asDouble();
    int64_t i = a.asInt(), j = b.asInt();
    switch (n.op) {
      case Node::Eq: out = ExprValue::boolean(real ? x == y : i == j); return true;
      case Node::Ne: out = ExprValue::boolean(real ? x != y : i != j); return true;
      case Node::Lt: out = ExprValue::boolean(real ? x < y : i < j); return true;
      case Node::Le: out = ExprValue::boolean(real ? x <= y : i <= j); return true;
      case Node::Gt: out = ExprValue::boolean(real ? x > y : i > j); return true;
      case Node::Ge: out = ExprValue::boolean(real ? x >= y : i >= j); return true;
      case Node::Add:
        // Integer sums go through uint64_t because signed overflow is undefined in C++. The result
        // wraps: the largest int64_t plus 1 gives the smallest. Sub and Mul do the same.
        out = real ? ExprValue::real(x + y) : ExprValue::integer(static_cast<int64_t>(
                                                  static_cast<uint64_t>(i) + static_cast<uint64_t>(j)));
        return true;
      case Node::Sub:
        out = real ? ExprValue::real(x - y) : ExprValue::integer(static_cast<int64_t>(
                                                  static_cast<uint64_t>(i) - static_cast<uint64_t>(j)));
        return true;
      case Node::Mul:
        out = real ? ExprValue::real(x * y) : ExprValue::integer(static_cast<int64_t>(
                                                  static_cast<uint64_t>(i) * static_cast<uint64_t>(j)));
        return true;
      case Node::Div:
        if (real) {
          // Without this test a real division would yield infinity or NaN instead of failing as
          // the integer one does.
          if (y == 0.0) return fail("division by zero");
          out = ExprValue::real(x / y);
        } else {
          if (j == 0) return fail("division by zero");
          // The smallest int64_t divided by -1 does not fit and can trap the processor. Negating
          // in unsigned arithmetic wraps instead; for usual values it is the plain quotient: 6 /
          // -1 gives 0 - 6, that is -6.
          if (j == -1) {
            out = ExprValue::integer(static_cast<int64_t>(0 - static_cast<uint64_t>(i)));
          } else {
            // Truncates toward zero: -7 / 2 gives -3.
            out = ExprValue::integer(i / j);
          }
        }
        return true;
      case Node::Mod:
        if (real) {
          if (y == 0.0) return fail("division by zero");
          // The remainder takes the sign of the left side: -7.5 % 2 gives -1.5.
          out = ExprValue::real(std::fmod(x, y));
        } else {
          if (j == 0) return fail("division by zero");
          // A remainder by -1 is 0 for any i, and computing it would overflow for the smallest
          // int64_t, just as the division does.
          out = ExprValue::integer(j == -1 ? 0 : i % j);
        }
        return true;
      default:
        return fail("bad operator");
    }
  }
};

}  // namespace

Expression::Expression(std::string text, std::unique_ptr<Node> root) : text_(std::move(text)), root_(std::move(root)) {}
// Defined here because Node is incomplete in the header, and unique_ptr needs the full type to
// delete the tree.
Expression::~Expression() = default;

// The caller owns the result. error may be null and is written only on failure.
std::unique_ptr<Expression> Expression::parse(const std::string& text, std::string* error) {
  std::string why;
  Parser p(text);
  auto root = p.parseAll(why);
  if (!root) {
    if (error) *error = why;
    return nullptr;
  }
  // Uses new because the constructor is private and make_unique could not call it.
  return std::unique_ptr<Expression>(new Expression(text, std::move(root)));
}

// One parsed Expression can be evaluated many times: the contexts and the error belong to the
// call, and the tree is only read.
int Expression::evaluate(const ExprContext* step, const ExprContext* machine, ExprValue& value,
                         std::string* error) const {
  Evaluator ev{step, machine, {}};
  if (!ev.eval(*root_, value)) {
    if (error) *error = ev.error;
    return -1;
  }
  return 0;
}

// A null expression, a failed evaluation and a text result all give -1 and leave result alone. The
// last parameter is not used.
int evaluate_bool(const Expression* expr, int& result, const ExprContext* step, const ExprContext* machine, int) {
  if (!expr) return -1;
  ExprValue v;
  if (expr->evaluate(step, machine, v) != 0) return -1;
  if (!v.isNumber()) return -1;
  // The same rule as Evaluator::truth: 0.5 counts as true.
  result = (v.kind() == ExprValue::Float ? v.asDouble() != 0.0 : v.asInt() != 0) ? 1 : 0;
  return 0;
}

// Gives -2 when the text does not parse, against -1 when it parses but cannot be evaluated. It
// parses on every call, so the overload above suits an expression that is evaluated repeatedly.
int evaluate_bool(const std::string& text, int& result, const ExprContext* step, const ExprContext* machine,
                  int flags) {
  auto e = Expression::parse(text);
  if (!e) return -2;
  return evaluate_bool(e.get(), result, step, machine, flags);
}
