/*
 * Checks parseMediaType on content types, dispositions and extended parameters, using tables of
 * input and expected result. Each table is run through check(), which parses every row under the
 * POSIX rules and then under the Windows rules. Both must agree on whether the text is valid;
 * where they differ is in the parameter values, and such rows carry a second expected set.
 */
#include "form/media_type.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Params = std::map<std::string, std::string>;

// For a row with ok false the type and parameters are left empty, since check() stops before
// comparing them.
struct Row {
  const char* note;
  std::string text;
  bool ok;
  std::string type;
  Params posix;    // expected parameters under the POSIX rules
  Params windows;  // under the Windows rules; same as posix when not given
};

const os::BuildRules* ruleSets[] = {&os::posixRules, &os::windowsRules};

// A failed ASSERT returns from this function only, so a wrong verdict ends the row but the
// following rows still run. The two traces name the row and the rule set in the failure message.
void check(const Row& row) {
  SCOPED_TRACE(row.note);
  for (const os::BuildRules* rules : ruleSets) {
    SCOPED_TRACE(rules == &os::posixRules ? "posix rules" : "windows rules");
    form::MediaType m;
    bool ok = form::parseMediaType(row.text, *rules, m);
    ASSERT_EQ(ok, row.ok);
    if (!ok) continue;
    EXPECT_EQ(m.type, row.type);
    // An empty windows map means "same as posix", so a row cannot state that the Windows rules
    // yield no parameters while the POSIX rules yield some.
    const Params& want = rules == &os::windowsRules && !row.windows.empty() ? row.windows : row.posix;
    // Copying into a std::map makes the comparison independent of the container and order the
    // parser uses.
    EXPECT_EQ(Params(m.params.begin(), m.params.end()), want);
  }
}

TEST(MediaType, ContentTypes) {
  // The type and the parameter names come back in lower case, and blanks around them and the
  // equals sign are dropped. Because names are compared without case, "boundary" and "Boundary"
  // count as a repeat, which makes the whole text invalid.
  const Row rows[] = {
      {"boundary", "multipart/form-data; boundary=----x1", true, "multipart/form-data",
       {{"boundary", "----x1"}}},
      {"case and blanks", "  Multipart/Form-Data ;BOUNDARY = abc  ", true, "multipart/form-data",
       {{"boundary", "abc"}}},
      {"quoted boundary", "multipart/form-data; boundary=\"a b:c\"", true, "multipart/form-data",
       {{"boundary", "a b:c"}}},
      {"no parameters", "multipart/form-data", true, "multipart/form-data", {}},
      {"trailing semicolon", "text/plain;", true, "text/plain", {}},
      {"no subtype", "multipart/", false, "", {}},
      {"no type", "/plain", false, "", {}},
      {"empty", "", false, "", {}},
      {"junk after type", "text/plain x", false, "", {}},
      {"empty unquoted value", "multipart/form-data; boundary=", false, "", {}},
      {"no equals sign", "multipart/form-data; boundary", false, "", {}},
      {"parameter twice, any case", "multipart/form-data; boundary=a; Boundary=b", false, "", {}},
  };
  for (const Row& r : rows) check(r);
}

TEST(MediaType, Dispositions) {
  // The rule sets part over a single backslash in quotes. The POSIX rules keep it before an
  // ordinary letter, while the Windows rules take it as an escape and drop it, so C:\dir\a.txt
  // becomes C:dira.txt. Both reduce a doubled backslash to one and accept an escaped quote. For
  // invalid UTF-8 the Windows rules put U+FFFD in place of each bad byte: \xff gives one, and \xc3
  // gives another because "(" cannot continue its sequence, so the "(" survives.
  const Row rows[] = {
      {"plain", "form-data; name=\"userfile\"; filename=\"a.txt\"", true, "form-data",
       {{"name", "userfile"}, {"filename", "a.txt"}}},
      {"type and names in any case", "Form-Data; NAME=f; FileName=\"x\"", true, "form-data",
       {{"name", "f"}, {"filename", "x"}}},
      {"values keep their case", "form-data; name=UserFile", true, "form-data",
       {{"name", "UserFile"}}},
      {"quoted backslashes", R"(form-data; filename="C:\dir\a.txt")", true, "form-data",
       {{"filename", R"(C:\dir\a.txt)"}}, {{"filename", "C:dira.txt"}}},
      {"doubled backslashes", R"(form-data; filename="C:\\dir\\a.txt")", true, "form-data",
       {{"filename", R"(C:\dir\a.txt)"}}},
      {"escaped quote", R"(form-data; filename="a\"b.txt")", true, "form-data",
       {{"filename", "a\"b.txt"}}},
      {"delimiters inside quotes", "form-data; filename=\"a;b=c.txt\"; name=n", true, "form-data",
       {{"filename", "a;b=c.txt"}, {"name", "n"}}},
      {"empty quoted value", "form-data; filename=\"\"", true, "form-data", {{"filename", ""}}},
      {"invalid UTF-8 in quotes", "form-data; filename=\"a\xff\xc3(b\"", true, "form-data",
       {{"filename", "a\xff\xc3(b"}}, {{"filename", "a\xEF\xBF\xBD\xEF\xBF\xBD(b"}}},
      {"valid UTF-8 in quotes", "form-data; filename=\"\xe4\xb8\xad.txt\"", true, "form-data",
       {{"filename", "\xe4\xb8\xad.txt"}}},
      {"unquoted path", "form-data; filename=dir/a.txt", false, "", {}},
      {"unquoted colon", "form-data; filename=C:a.txt", false, "", {}},
      {"unquoted backslash", "form-data; filename=a\\b", false, "", {}},
      {"unquoted blank", "form-data; filename=a b.txt", false, "", {}},
      {"unquoted high byte", "form-data; filename=\xe4\xb8\xad", false, "", {}},
      {"parameter twice", "form-data; name=a; name=b", false, "", {}},
      {"unterminated quote", "form-data; filename=\"a.txt", false, "", {}},
      {"escaped closing quote", "form-data; filename=\"a.txt\\\"", false, "", {}},
      {"CR in quotes", "form-data; filename=\"a\rb\"", false, "", {}},
      {"LF in quotes", "form-data; filename=\"a\nb\"", false, "", {}},
  };
  for (const Row& r : rows) check(r);
}

TEST(MediaType, ExtendedParameters) {
  // A valid extended value beats the plain one whichever comes first. Numbered sections are joined
  // by number, not by position: 0, 1 and 3 give "ab", since the missing 2 ends the value. An
  // extended value with a bad charset, escape or apostrophe count doesn't fail the parse. The
  // POSIX rules ignore it and keep the plain value if there is one; the Windows rules let it win
  // as an empty string. One bad section spoils the whole value.
  const Row rows[] = {
      {"utf-8", "form-data; filename*=utf-8''%E4%B8%AD.txt", true, "form-data",
       {{"filename", "\xe4\xb8\xad.txt"}}},
      {"charset in any case, language ignored", "form-data; filename*=UTF-8'zh'%e4%b8%ad", true,
       "form-data", {{"filename", "\xe4\xb8\xad"}}},
      {"us-ascii", "form-data; filename*=us-ascii''a%20b", true, "form-data",
       {{"filename", "a b"}}},
      {"replaces a plain one given before", "form-data; filename=\"x\"; filename*=utf-8''y", true,
       "form-data", {{"filename", "y"}}},
      {"replaces a plain one given after", "form-data; filename*=utf-8''y; filename=\"x\"", true,
       "form-data", {{"filename", "y"}}},
      {"continuations", "form-data; filename*0=\"a\"; filename*1*=%62; filename*2=c", true,
       "form-data", {{"filename", "abc"}}},
      {"continuations out of order", "form-data; filename*1=b; filename*0*=utf-8''%41", true,
       "form-data", {{"filename", "Ab"}}},
      {"continuations stop at a gap", "form-data; filename*0=a; filename*1=b; filename*3=d", true,
       "form-data", {{"filename", "ab"}}},
      {"no section 0: nothing", "form-data; filename=\"x\"; filename*1=b", true, "form-data",
       {{"filename", "x"}}},
      {"other charset", "form-data; filename=\"x\"; filename*=iso-8859-1''%41", true, "form-data",
       {{"filename", "x"}}, {{"filename", ""}}},
      {"no charset", "form-data; filename=\"x\"; filename*=''%41", true, "form-data",
       {{"filename", "x"}}, {{"filename", ""}}},
      {"bad escape", "form-data; filename=\"x\"; filename*=utf-8''%4", true, "form-data",
       {{"filename", "x"}}, {{"filename", ""}}},
      {"bad escape in a later section", "form-data; filename=x; filename*0*=utf-8''a; filename*1*=%zz",
       true, "form-data", {{"filename", "x"}}, {{"filename", ""}}},
      {"one apostrophe", "form-data; filename=\"x\"; filename*=utf-8'%41", true, "form-data",
       {{"filename", "x"}}, {{"filename", ""}}},
      {"invalid alone", "form-data; name=f; filename*=latin1''a", true, "form-data",
       {{"name", "f"}}, {{"name", "f"}, {"filename", ""}}},
      {"extended name", "form-data; name*=utf-8''%E4%B8%AD", true, "form-data",
       {{"name", "\xe4\xb8\xad"}}},
      {"invalid extended name", "form-data; name=\"f\"; name*=bogus", true, "form-data",
       {{"name", "f"}}, {{"name", ""}}},
  };
  for (const Row& r : rows) check(r);
}

}  // namespace
