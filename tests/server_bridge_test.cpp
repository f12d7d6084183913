/*
 * Tests the bridge's pure helpers with fixed input tables and exact expected output. request_path
 * reduces a request target to the path passed on, and make_api_request normalizes header fields
 * into a map. into_reply turns an API answer into a wire reply, and error_response builds the
 * bridge's own JSON errors.
 */
#include <array>

#include <gtest/gtest.h>

#include "core/server/bridge.h"

namespace ruskel::server {
namespace {

TEST(RequestPath, TargetFormsAsReceived) {
  struct Case {
    std::string target;
    std::string path;
  };
  // Origin-form targets pass through with no percent-decoding or slash clean-up. Absolute form
  // drops scheme and authority, keeping a bare query, and uses "/" when nothing follows. Authority
  // form, "*" and the empty target all become "/".
  const std::array cases{
      Case{"/v1/hello?x=1", "/v1/hello?x=1"},
      Case{"/v1/transfers/a%2Db//x", "/v1/transfers/a%2Db//x"},  // no decoding, no clean-up
      Case{"http://laptop:47821/v1/hello?x=1", "/v1/hello?x=1"},
      Case{"http://laptop:47821?x=1", "?x=1"},
      Case{"http://laptop:47821", "/"},
      Case{"laptop:47821", "/"},  // authority form
      Case{"*", "/"},
      Case{"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(request_path(c.target), c.path);
  }
}

// Names are lowercased, and a repeated name keeps its last acceptable value. A value with a
// non-ASCII byte or DEL is dropped, so "x-only-bad" vanishes entirely. Tabs and surrounding spaces
// in values are kept, and the method's case is not changed.
TEST(MakeApiRequest, LowerCaseNamesAndTheLastAcceptableValue) {
  const std::vector<HttpField> fields{
      {"X-Ruskel-Nonce", "first"},
      {"x-ruskel-NONCE", "second"},
      {"x-ruskel-nonce", "th\xc3\xafrd"},  // refused: the second stays
      {"X-Only-Bad", "\x7f"},
      {"x-tab", "a\tb"},
      {"x-spaces", "  kept  "},
  };
  const auto request = make_api_request("pUt", "/p?q", fields, Bytes{1, 2});
  EXPECT_EQ(request.method, "pUt");
  EXPECT_EQ(request.path, "/p?q");
  EXPECT_EQ(request.body, (Bytes{1, 2}));
  EXPECT_EQ(request.headers,
            (std::map<std::string, std::string>{
                {"x-ruskel-nonce", "second"}, {"x-tab", "a\tb"}, {"x-spaces", "  kept  "}}));
}

// Statuses 100 through 999 pass unchanged and any other becomes 500; 1000 still gets its
// signature. The signature header is added only when its value has no control character other than
// tab. content-type always comes first.
TEST(IntoReply, StatusRangeSignatureRuleAndContentType) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> signature;
    std::uint16_t sent_status;
    bool signed_reply;
  };
  const std::array cases{
      Case{200, "c2lnbmF0dXJl", 200, true}, Case{404, std::nullopt, 404, false},
      Case{99, std::nullopt, 500, false},   Case{100, std::nullopt, 100, false},
      Case{999, std::nullopt, 999, false},  Case{1000, "sig", 500, true},
      Case{200, "a\tb", 200, true},         Case{200, "a\x01z", 200, false},
      Case{200, "a\x7fz", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto reply = into_reply({Bytes{'{', '}'}, c.signature, c.status});
    EXPECT_EQ(reply.status, c.sent_status);
    ASSERT_GE(reply.headers.size(), 1U);
    EXPECT_EQ(reply.headers[0].name, "content-type");
    EXPECT_EQ(reply.headers[0].value, "application/json");
    EXPECT_EQ(reply.headers.size(), c.signed_reply ? 2U : 1U);
    if (c.signed_reply) {
      EXPECT_EQ(reply.headers[1].name, "x-ruskel-sig");
      EXPECT_EQ(reply.headers[1].value, *c.signature);
    }
    EXPECT_EQ(reply.body, (Bytes{'{', '}'}));
  }
}

// Error replies carry a fixed status and JSON body and no signature header.
TEST(ErrorResponse, TheBridgesOwnReplies) {
  const auto too_large = error_response(protocol::ErrorKind::too_large);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(as_text(too_large.body),
            R"({"error":"too_large","message":"This file is too large."})");
  const auto internal = error_response(protocol::ErrorKind::internal);
  EXPECT_EQ(internal.status, 500);
  EXPECT_EQ(as_text(internal.body),
            R"({"error":"internal","message":"Something went wrong on the laptop."})");
  EXPECT_EQ(internal.headers.size(), 1U);  // unsigned
}

}  // namespace
}  // namespace ruskel::server
