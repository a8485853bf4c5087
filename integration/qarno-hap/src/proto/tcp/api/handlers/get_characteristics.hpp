#pragma once
// GET /characteristics?id=1.10,2.11[&meta=1][&perms=1][&type=1][&ev=1]:
// reads chosen characteristics, with their metadata on request. Values are
// read by each accessory's value mode; the device reads of different
// accessories run at once.
//
// Every item gets an answer: an accessory or characteristic that does not
// exist (-70409) and a characteristic without "pr" (-70405) are items with a
// status, and then the reply is "207 Multi-Status" with a status on every
// item, as HAP asks. A query that cannot be read is refused as a whole
// (400).

#include "integration/qarno-hap/src/proto/tcp/api/handlers/handler.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::hap::proto::tcp::api::handlers {

// What a read query asks for.
struct ReadQuery {
  // (aid, iid) in request order; a pair given twice is read twice.
  std::vector<std::pair<std::int64_t, std::int64_t>> ids;
  bool meta = false;
  bool perms = false;
  bool type = false;
  bool ev = false;
};

// Reads the form-encoded query: "id" required, each item "aid.iid" of signed
// decimal integers; a flag counts only when it is exactly "1"; a key given
// again replaces its earlier value; other keys are ignored. `HttpStatus`
// (400) for a missing "id", an item without exactly one "." or an
// undecodable query, `ParseInt` for a number that does not read.
tl::expected<ReadQuery, HapError> parse_read_query(std::string_view query);

class GetCharacteristicsHandler final : public HapHandlerAdapter {
 public:
  boost::asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url,
                                               Bytes body) override;
};

}  // namespace qarno::hap::proto::tcp::api::handlers
