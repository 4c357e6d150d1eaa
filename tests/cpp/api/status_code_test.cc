// Status kinds: how each maps to the route API's status, that the envelope
// keeps the message, and that kinds survive Result and RETURN_IF_ERROR.
#include <gtest/gtest.h>

#include "util/result.h"
#include "api/engine_json_api.h"

namespace zr {
namespace {

TEST(StatusCodeTest, EachKindMapsToItsHttpStatus) {
  const std::pair<StatusCode, uint16_t> cases[] = {
      {StatusCode::kInvalidArgument, 400}, {StatusCode::kNotFound, 404}, {StatusCode::kAborted, 500},
      {StatusCode::kDataLoss, 500},        {StatusCode::kInternal, 500},
  };
  for (const auto& [code, http] : cases) {
    EXPECT_EQ(http_status_for(code), http) << static_cast<int>(code);
    const RouteResponse r = error_response(Status::error(code, "say \"no\""));
    EXPECT_EQ(r.status, http);
    EXPECT_EQ(r.body, R"({"error":"say 'no'"})");
  }
  EXPECT_EQ(http_status_for(StatusCode::kOk), 200);
}

TEST(StatusCodeTest, DefaultsAndPropagation) {
  EXPECT_EQ(Status::ok().code(), StatusCode::kOk);
  EXPECT_TRUE(Status::ok().is_ok());
  // An error without a named kind is internal; an error cannot be made ok.
  EXPECT_EQ(Status::error("x").code(), StatusCode::kInternal);
  EXPECT_FALSE(Status::error(StatusCode::kOk, "x").is_ok());
  EXPECT_EQ(Status::error(StatusCode::kOk, "x").code(), StatusCode::kInternal);

  Result<int> missing = Result<int>::error(StatusCode::kNotFound, "gone");
  EXPECT_EQ(missing.code(), StatusCode::kNotFound);
  EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);
  EXPECT_EQ(Result<int>(5).code(), StatusCode::kOk);

  auto forward = [](Status inner) -> Status {
    RETURN_IF_ERROR(inner);
    return Status::ok();
  };
  EXPECT_EQ(forward(Status::error(StatusCode::kAborted, "lock")).code(), StatusCode::kAborted);
  auto assign = [](Result<int> inner) -> Result<int> {
    ASSIGN_OR_RETURN(int v, std::move(inner));
    return v + 1;
  };
  Result<int> passed = assign(Result<int>::error(StatusCode::kInvalidArgument, "bad"));
  EXPECT_EQ(passed.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(passed.message(), "bad");
  EXPECT_EQ(assign(1).value(), 2);
}

}  // namespace
}  // namespace zr
