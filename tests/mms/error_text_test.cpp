// MMS failures in words: names where the standard gives them, the numbers always kept.
#include "mms/error_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace mms;

TEST(ErrorText, ServiceErrors) {
  const struct {
    int cls, code;
    const char* want;
  } cases[] = {
      {7, 1, "access: object-access-unsupported (class 7, code 1)"},
      {2, 1, "definition: object-undefined (class 2, code 1)"},
      {0, 0, "vmd-state: other (class 0, code 0)"},
      {8, 7, "initiate: nesting-level-insufficient (class 8, code 7)"},
      {11, 9, "file: insufficient-space-in-filestore (class 11, code 9)"},
      {7, 9, "access (class 7, code 9)"},       // a code past the class's names
      {12, 4, "others (class 12, code 4)"},     // the class with no named codes
      {13, 0, "class 13, code 0"},              // no such class
      {-1, 2, "class -1, code 2"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ServiceErrorText(tc.cls, tc.code), tc.want) << tc.cls << "/" << tc.code;
}

// The reason of a refusal in the fewest words, from the text a listing's failure carries
// (wrapped by the callers), and none for failures that are no service error.
TEST(ErrorText, ServiceErrorReason) {
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"MMS error: " + ServiceErrorText(7, 1), "object-access-unsupported"},
      {"list domain ICC2 variables: MMS error: " + ServiceErrorText(2, 1), "object-undefined"},
      {"MMS error: " + ServiceErrorText(7, 9), "access (class 7, code 9)"},
      {"MMS error: " + ServiceErrorText(12, 4), "others (class 12, code 4)"},
      {"MMS error: " + ServiceErrorText(13, 0), "class 13, code 0"},
      {"request rejected by the server: " + RejectText(1, 1), std::nullopt},
      {"GetNameList: request timed out", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(ServiceErrorReason(tc.text), tc.want) << tc.text;
}

TEST(ErrorText, DataAccessErrors) {
  EXPECT_EQ(DataAccessErrorText(10), "object-non-existent (10)");
  EXPECT_EQ(DataAccessErrorText(0), "object-invalidated (0)");
  EXPECT_EQ(DataAccessErrorText(11), "object-value-invalid (11)");
  EXPECT_EQ(DataAccessErrorText(12), "data access error 12");
  EXPECT_EQ(DataAccessErrorText(-3), "data access error -3");
}

TEST(ErrorText, Rejects) {
  EXPECT_EQ(RejectText(1, 1), "confirmed-request: unrecognized-service (reject 1, reason 1)");
  EXPECT_EQ(RejectText(5, 1), "pdu-error: invalid-pdu (reject 5, reason 1)");
  EXPECT_EQ(RejectText(1, 7), "confirmed-request (reject 1, reason 7)");  // 7 is not assigned
  EXPECT_EQ(RejectText(11, 2), "conclude-error: value-out-of-range (reject 11, reason 2)");
  EXPECT_EQ(RejectText(0, 1), "reject 0, reason 1");
  EXPECT_EQ(RejectText(12, 0), "reject 12, reason 0");
}

}  // namespace
