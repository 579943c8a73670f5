#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/host.h"
#include "workflow/internal.h"

namespace vorna::workflow {
namespace {

using List = std::vector<std::string>;

TEST(WorkflowCapture, ParseCaptureValue) {
  struct {
    std::string as, raw;
    std::string text;  // stored text form; unused when err is set
    TypedValue value;
    std::string err;
  } cases[] = {
      {"string", "  a b ", "  a b ", std::string("  a b "), ""},
      {"int", " 42 \n", "42", std::int64_t{42}, ""},
      {"int", "+007", "7", std::int64_t{7}, ""},
      {"int", "-9223372036854775808", "-9223372036854775808", INT64_MIN, ""},
      {"int", "4x", "", {}, "strconv.ParseInt: parsing \"4x\": invalid syntax"},
      {"int", "", "", {}, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"int", "0x10", "", {}, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"int",
       "9223372036854775808",
       "",
       {},
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"float", "1000000", "1e+06", 1e6, ""},
      {"float", "0.000015", "1.5e-05", 1.5e-5, ""},
      {"float", "0.0001", "0.0001", 1e-4, ""},
      {"float", "123456", "123456", 123456.0, ""},
      {"float", "1234567", "1.234567e+06", 1234567.0, ""},
      {"float", "-2.50", "-2.5", -2.5, ""},
      {"float", ".5", "0.5", 0.5, ""},
      {"float", "5.", "5", 5.0, ""},
      {"float", "1e-400", "0", 0.0, ""},
      {"float", "0.1", "0.1", 0.1, ""},
      {"float", "1e21", "1e+21", 1e21, ""},
      {"float", "1e-100", "1e-100", 1e-100, ""},
      {"float", "-Infinity", "-Inf", -INFINITY, ""},
      {"float", "inf", "+Inf", INFINITY, ""},
      {"float", "1e400", "", {}, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"float", "1e", "", {}, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"float", "+nan", "", {}, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"float", "1,5", "", {}, "strconv.ParseFloat: parsing \"1,5\": invalid syntax"},
      {"bool", " YES ", "true", true, ""},
      {"bool", "on", "true", true, ""},
      {"bool", "1", "true", true, ""},
      {"bool", "Off", "false", false, ""},
      {"bool", "0", "false", false, ""},
      {"bool", "y", "", {}, "not a bool"},
      {"list", "a\r\nb\n\nc\r\n\n", "a\nb\n\nc", List{"a", "b", "", "c"}, ""},
      {"list", "", "", List{}, ""},
  };
  for (const auto& c : cases) {
    auto got = parseCaptureValue(c.as, c.raw);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.as << " " << c.raw;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.as << " " << c.raw << ": " << got.error().message();
    EXPECT_EQ(got->text, c.text) << c.as << " " << c.raw;
    EXPECT_EQ(got->value, c.value) << c.as << " " << c.raw;
  }
  auto nan = parseCaptureValue("float", "NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_EQ(nan->text, "NaN");
  EXPECT_TRUE(std::isnan(std::get<double>(nan->value)));
}

TEST(WorkflowCapture, FormatFloatReadsBack) {
  for (double f :
       {0.1, 1.0 / 3, 2.5e-300, 1.7976931348623157e308, 5e-324, 123456.789, 1e-5, -0.0}) {
    auto back = parseFloat(formatFloat(f));
    ASSERT_TRUE(back.has_value()) << formatFloat(f);
    EXPECT_EQ(*back, f) << formatFloat(f);
  }
  EXPECT_EQ(formatFloat(-0.0), "-0");
  EXPECT_EQ(formatFloat(5e-324), "5e-324");
}

TEST(WorkflowCapture, CaptureRawAndSplitList) {
  EXPECT_EQ(captureRaw("stdout", " \t out\n", "err", 3), "out");
  EXPECT_EQ(captureRaw("stderr", "out", "\n err \n", 3), "err");
  EXPECT_EQ(captureRaw("exit_code", "out", "err", 300), "300");
  struct {
    std::string in;
    List want;
  } cases[] = {
      {"", {}},
      {"\n\r\n\n", {}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {" a \n\nb", {" a ", "", "b"}},
      {"a\rb\r", {"a\rb\r"}},
      {"\na", {"", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitList(c.in), c.want) << c.in;
}

TEST(WorkflowCondition, EvalWhen) {
  const std::map<std::string, std::string> vars = {{"RC", "10"}, {"Z", "0.0"}, {"S", "abc"},
                                                   {"OK", "ok"}, {"SP", " 5"}, {"N", "NaN"}};
  struct {
    std::string when;
    bool want;
  } cases[] = {
      {"${RC} > 2", true},  // numeric, not text order
      {"${RC} < 9", false},
      {"${RC}>=10", true},
      {"${RC} <= 10", true},
      {"${RC} != 10.0", false},
      {"${Z} == 0", true},
      {"${S} > 2", false},  // text: only == and != are defined
      {"${S} == abc", true},
      {"${S} ==   abc  ", true},  // right side trimmed
      {"${OK} != OK", true},
      {"${SP} == 5", false},  // the left side is not trimmed: " 5" is no number
      {"${UNSET} != x", true},
      {"${UNSET} == ", true},  // right side " " trims to the empty text of an unset name
      {"${N} != ${N}", true},
      {"${N} == NaN", false},
      {"RC == 10", false},
      {"${RC} = 10", false},
      {"${RC} >=", false},  // reads as "> =": not numbers, and ">" is not defined on text
      {"${S} == a\nb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evalWhen(c.when, vars), c.want) << c.when;
  }
}

TEST(WorkflowCondition, MatchCondition) {
  struct {
    std::string text;
    bool ok;
    std::string op, rhs;
  } cases[] = {
      {"${A}>=3", true, ">=", "3"},   {"${A} == 1", true, "==", "1"},
      {"${A} >=", true, ">", "="},    // ">=" leaves nothing; ">" takes "=" as its right side
      {"${A} == ", true, "==", " "},  // white space gives way to a non-empty right side
      {"${A} ==\n", false, "", ""},   {"${A} ==\n x", true, "==", "x"},
      {"${A} == x\n", false, "", ""}, {"${A} ==", false, "", ""},
      {"${1A}<x", true, "<", "x"},    {" ${A} == 1", false, "", ""},
      {"${} == 1", false, "", ""},    {"${A}\t!=\tb c", true, "!=", "b c"},
  };
  for (const auto& c : cases) {
    auto m = matchCondition(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->op, c.op) << c.text;
    EXPECT_EQ(m->rhs, c.rhs) << c.text;
  }
}

TEST(WorkflowPatterns, LoopHeaderAndExpansion) {
  auto h = matchLoopHeader("H_1 in ${HOSTS_2}");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->item, "H_1");
  EXPECT_EQ(h->list, "HOSTS_2");
  for (const char* bad : {"H in ${HOSTS} ", "H in $HOSTS", "H in ${hosts}", "1H in ${X}",
                          "H in  ${X}", "H\tin ${X}", "H in ${X}${Y}", "H in ${}"}) {
    EXPECT_FALSE(matchLoopHeader(bad).has_value()) << bad;
  }
  const std::map<std::string, std::string> vars = {
      {"HOST", "a b"}, {"X", "${HOST}"}, {"P", "web-1.example:8080/x_y"}};
  struct {
    std::string in, want;
  } cases[] = {
      {"echo ${HOST}", "echo ${VORNA_VAR_HOST}"},
      {"echo ${NONE} ${HOST}", "echo ${NONE} ${VORNA_VAR_HOST}"},
      {"${X}", "${VORNA_VAR_X}"},
      {"$${HOST}}", "$${VORNA_VAR_HOST}}"},
      {"${host} ${ HOST} $HOST ${", "${host} ${ HOST} $HOST ${"},
      {"echo \"a ${HOST}\" '${P}'", "echo \"a ${VORNA_VAR_HOST}\" ''\"${VORNA_VAR_P}\"''"},
      {"echo '\\${P}' \\${X} \"\\${X}\"", "echo '\\'\"${VORNA_VAR_P}\"'' \\${X} \"\\${X}\""},
      {"echo \"$(echo '${P}' ${X})\"", "echo \"$(echo ''\"${VORNA_VAR_P}\"'' ${VORNA_VAR_X})\""},
      {"# it's ${X}\necho '${P}'", "# it's ${VORNA_VAR_X}\necho ''\"${VORNA_VAR_P}\"''"},
      // A here-document: sh expands an unquoted delimiter's body, nothing of a quoted one's.
      {"cat <<EOF\nit's ${P}\nEOF\necho '${P}'",
       "cat <<EOF\nit's ${VORNA_VAR_P}\nEOF\necho ''\"${VORNA_VAR_P}\"''"},
      {"cat <<'EOF' ${X}\n${X} '\n EOF\nEOF\necho ${X}",
       "cat <<'EOF' ${VORNA_VAR_X}\n${X} '\n EOF\nEOF\necho ${VORNA_VAR_X}"},
      {"cat <<${X}\n${X}\n", "cat <<${X}\n${X}\n"},
      {"echo $(( ${N} + 1 )) $((N))", "echo $(( ${VORNA_VAR_N} + 1 )) $((N))"},
  };
  auto withN = vars;
  withN["N"] = "-12";
  for (const auto& c : cases) {
    auto got = rewriteReferences(c.in, withN);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Where the text around a reference is code, the value must be one that cannot be code there;
// in ordinary arguments any value is data.
TEST(WorkflowPatterns, ValuesWhereTextIsCode) {
  const std::string hostile[] = {
      "x; id > /tmp/p", "a[$(id>/tmp/p)]", "$(id)", "`id`", "'", "\"", "a b", "1+1",
      "x\ny",           "system id",       "{,}"};
  const std::string plain[] = {
      "web-1.example.com", "/var/log/app_1.log", "nginx", "8080", "-5", "2001:db8::1", "", "OTHER"};
  struct {
    std::string run;
    bool arithmetic;    // only integers pass
    std::string where;  // empty: any value is data there
  } places[] = {
      {"echo ${V}", false, ""},
      {"printf %s \"${V}\" >out", false, ""},
      {"grep -e \"${V}\" f | wc -l", false, ""},
      {"echo \"$(cat \"${V}\")\"", false, ""},
      {"cat <<'EOF'\n${V}\nEOF", false, ""},  // left as written
      {"printf %s '${V}'", false, "inside single quotes"},
      {"sh -c 'echo restarting ${V}'", false, "inside single quotes"},
      {"awk '{ if ($5+0 > ${V}) print }' f", false, "inside single quotes"},
      {"find . -exec sh -c 'echo ${V}' \\;", false, "inside single quotes"},
      {"python3 <<EOF\nprint(${V})\nEOF", false, "in a here-document"},
      {"cat <<-EOF >x.py\n\tv = \"${V}\"\n\tEOF", false, "in a here-document"},
      {"[[ ${V} == x ]] && echo y", false, "in a [[ ]] test"},
      {"sh -c \"echo ${V}\"", false, "in the words of sh, which reads them as code"},
      {"env -i bash -c \"echo $V\"", false, "in the words of bash, which reads them as code"},
      {"eval echo ${V}", false, "in the words of eval, which reads them as code"},
      {"timeout 5 python3 -c \"print(${V})\"", false,
       "in the words of python3, which reads them as code"},
      {"sh -c \"$(printf %s ${V})\"", false, "in the words of sh, which reads them as code"},
      {"find . -name x -exec rm {} + ${V}", false,
       "in the words of find, which reads them as code"},
      {"echo $(( ${V} + 5 ))", true, "in arithmetic"},
      {"echo $((V+1))", true, "in arithmetic"},
      {"echo $(( $VORNA_VAR_V ))", true, "in arithmetic"},
      {"(( ${V} > 2 )) && echo big", true, "in arithmetic"},
      {"[[ ${V} -gt 2 ]]", true, "in arithmetic"},
      {"let x=${V}+1", true, "in arithmetic"},
      {"echo ${a[${V}]} ${s:${V}:1}", true, "in arithmetic"},
      {"echo $[${V}*2]", true, "in arithmetic"},
  };
  std::vector<std::string> values(std::begin(hostile), std::end(hostile));
  values.insert(values.end(), std::begin(plain), std::end(plain));
  for (const auto& p : places) {
    for (const auto& v : values) {
      SCOPED_TRACE(p.run + " with V=" + v);
      auto got = rewriteReferences(p.run, {{"V", v}});
      if (p.where.empty() || (p.arithmetic ? parseInt(v).has_value() : isPlainValue(v))) {
        EXPECT_TRUE(got.has_value()) << got.error().message();
        continue;
      }
      ASSERT_FALSE(got.has_value()) << *got;
      const std::string what =
          p.arithmetic ? ": its value is not a number"
                       : ": its value is not plain (letters, digits and . _ - / : only)";
      EXPECT_EQ(got.error().message(), "variable V cannot be used " + p.where + what);
    }
  }
  // The hostile values are refused wherever text is code; plain ones only in arithmetic, where a
  // name is a variable bash evaluates in turn.
  for (const auto& v : hostile) EXPECT_FALSE(isPlainValue(v)) << v;
  for (const auto& v : plain) EXPECT_TRUE(isPlainValue(v)) << v;
  // Perl quotes with any punctuation, so a word such as qx before one is a quote; the same
  // letters inside a longer word are not.
  for (std::string_view v : {"qx.id.", "a.q-x-", "s/a/b/", "m:x:", "tr.a.b.", "/srv/q/x"}) {
    EXPECT_FALSE(isPlainValue(v)) << v;
  }
  for (std::string_view v : {"squid", "my-host", "qx", "s3", "/var/messages", "sys.m2"}) {
    EXPECT_TRUE(isPlainValue(v)) << v;
  }
  auto perl = rewriteReferences("perl -e 'my $n = ${V}; print $n'", {{"V", "qx.id."}});
  ASSERT_FALSE(perl.has_value());
  EXPECT_EQ(perl.error().message(),
            "variable V cannot be used inside single quotes: its value holds \"qx.\", which Perl "
            "reads as a quote (qx runs a command)");
  // A float capture may stand in arithmetic; the same text as a string may not.
  const std::map<std::string, std::string> vars = {{"F", "1.5e+06"}};
  EXPECT_TRUE(rewriteReferences("echo $(( ${F} ))", vars, {{"F", 1.5e6}}).has_value());
  EXPECT_FALSE(rewriteReferences("echo $(( ${F} ))", vars).has_value());
  EXPECT_FALSE(rewriteReferences("echo $(( ${F} ))", {{"F", "nan"}}, {{"F", 0.0}}).has_value());
}

TEST(WorkflowRun, CodeFindingNamesReachStepsOnlyUnderThePrefix) {
  const std::map<std::string, std::string> vars = {
      {"PATH", "/evil"},
      {"IFS", "x"},
      {"LD_PRELOAD", "/evil.so"},
      {"DYLD_X", "y"},
      {"PATHEXT", ".X"},
      {"COMSPEC", "c"},
      {"SYSTEMROOT", "r"},
      {"BASH_ENV", "b"},
      {"HOST", "a b"},
      {"PATHS", "plain"},
      {"HOME", "/evil"},
      {"XDG_CONFIG_HOME", "/evil"},
      {"GIT_SSH_COMMAND", "x"},
      {"TMPDIR", "/evil"},
      {"PYTHONSTARTUP", "/evil.py"},
      {"JAVA_TOOL_OPTIONS", "-javaagent:x"},
      {"LUA_INIT", "@x"},
      {"LUA_PATH_5_4", "x"},
      {"EDITOR", "x"},
      {"VISUAL", "x"},
      {"PAGER", "x"},
      {"PERL5DB", "x"},
      {"NODE_PATH", "x"},
      {"SHELL", "x"},
      {"PROMPT_COMMAND", "x"},
      {"APPDATA", "x"},
      {"USERPROFILE", "x"},
      {"VORNA_VAR_PATH", "x"},
      {"INHERITED", "captured"},
  };
  auto env = stepEnvironment({"PATH=/bin", "Path=/win", "HOME=/h", "INHERITED=agent"}, vars);
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  for (const auto& [name, value] : vars) {
    EXPECT_TRUE(has("VORNA_VAR_" + name + "=" + value)) << name;
    const bool plain = name == "HOST" || name == "PATHS";
    EXPECT_EQ(has(name + "=" + value), plain) << name;
    // Inherited or prefixed names are not code-finding names; they stay off for other reasons.
    EXPECT_EQ(findsCode(name), !plain && name != "INHERITED" && name != "VORNA_VAR_PATH") << name;
  }
  EXPECT_TRUE(has("HOME=/h"));
  EXPECT_TRUE(has("INHERITED=agent"));
  EXPECT_TRUE(has("VORNA_VAR_PATH=/evil"));  // the capture PATH's, not replaced by another
  EXPECT_FALSE(has("PATH=/evil"));
  for (const char* name : {"Path", "ComSpec", "SystemRoot", "PathExt", "ld_library_path",
                           "PSModulePath", "LocalAppData", "Home", "xdg_data_dirs"}) {
    EXPECT_TRUE(findsCode(name)) << name;
  }
}

TEST(WorkflowRun, SafeJoin) {
  if (platform::hostOS() == "windows") GTEST_SKIP() << "on Windows: POSIX paths";
  struct {
    std::string dir, script, want;  // empty want: rejected
  } cases[] = {
      {"/w/tree", "fix.sh", "/w/tree/fix.sh"},
      {"/w/tree", "./sub//x.sh", "/w/tree/sub/x.sh"},
      {"/w/tree", "sub/../x.sh", "/w/tree/x.sh"},
      {"/w/tree", "../x.sh", ""},
      {"/w/tree", "sub/../../tree2/x.sh", ""},
      {"/w/tree", "..hidden.sh", ""},  // a name beginning with ".." is refused too
      {"/w/tree", "/etc/x.sh", "/w/tree/etc/x.sh"},
      {"/w/tree/", "x.sh", "/w/tree/x.sh"},
      {"tree", "x.sh", "tree/x.sh"},
      {".", "x.sh", "x.sh"},
  };
  for (const auto& c : cases) {
    auto got = safeJoin(c.dir, c.script);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.dir << " + " << c.script;
      EXPECT_EQ(got.error().message(), "unsafe script path");
    } else {
      ASSERT_TRUE(got.has_value()) << c.dir << " + " << c.script;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace vorna::workflow
