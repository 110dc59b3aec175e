#include "rupolicy/canonical.hpp"

#include <gtest/gtest.h>

namespace marlevo::rupolicy {
namespace {

TEST(Canonical, Forms) {
  const std::string label63(63, 'a');
  // 4 labels of 63 bytes and 3 dots: 255 bytes; one byte less per label
  // from the last gives 253 and 254.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  const std::string name254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a');
  struct {
    std::string in;
    std::string want;  // empty: invalid
  } cases[] = {
      {"Example.COM.", "example.com"},
      {"example.com..", ""},
      {".", ""},
      {"", ""},
      {"a_b-c.ru", "a_b-c.ru"},
      {"-a.ru", "-a.ru"},  // ASCII labels obey only the byte and length rules
      {"xn--p1ai", "xn--p1ai"},
      {"a b.ru", ""},
      {"a*b.ru", ""},
      {"a\tb", ""},
      {name253, name253},
      {name254, ""},
      {name253 + ".", name253},
      {std::string(1025, 'a'), ""},
      // Unicode names.
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"ПРИМЕР.РФ.", "xn--e1afmkfd.xn--p1ai"},
      {"пример\u3002рф\u3002", "xn--e1afmkfd.xn--p1ai"},
      {"bu\u0308cher.de", "xn--bcher-kva.de"},       // normalised to NFC
      {"\u1E9E.de", "xn--zca.de"},                   // capital sharp s lowers to ß, kept (non-transitional)
      {"fa\u00DF.de", "xn--fa-hia.de"},
      {"\u212Aa.ru", "ka.ru"},                       // the Kelvin sign lowers to ASCII k
      {"\uFF21\uFF22\uFF23.ru", "abc.ru"},           // fullwidth letters map to ASCII
      {"а_б.рф", ""},                                // STD3: no "_" in an internationalised label
      {"а\uFF3Fб.рф", ""},                           // nor one that maps to it
      {"а б.рф", ""},
      {"а\u3000б.рф", ""},
      {"-бб.рф", ""},                                // hyphen rules
      {"аб--в.рф", ""},
      {"x\u200Cy.рф", ""},                           // joiner rule
      {"1\u05E9\u05DC\u05D5\u05DD.com", ""},         // bidi rule
      {"\u05E9\u05DC\u05D5\u05DD.com", "xn--9dbne9b.com"},
      {"ab\U0001F4A9.ru", ""},                       // disallowed
      {"a\u2024b.рф", ""},                           // maps to a dot inside a label
      {"\xff.ru", ""},                               // not UTF-8
      {std::string("\xd0\xb1\0x.ru", 6), ""},        // NUL inside a label
      {std::string(60, 'a') + "\u00E9.ru", ""},      // the A-label is longer than 63 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonical(c.in), c.want);
  }
}

}  // namespace
}  // namespace marlevo::rupolicy
