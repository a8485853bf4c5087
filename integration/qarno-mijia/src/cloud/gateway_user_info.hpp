#pragma once
// Fills in who a linked account is: its user id (from the first home) and
// nickname (from the account profile, when the row has none), written to the
// gateway row with the status Success.

#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <memory>

namespace qarno::mijia::cloud::gateway_user_info {

// Every failure is an `ApiError` with a message for the user: the home list
// cannot be had ("初始化网关获取家庭信息失败: " and the error's debug form),
// is empty ("家庭列表为空"), or the row cannot be written
// ("初始化网关更新用户信息失败: " and the store's text). A failed profile call
// only leaves the nickname out.
boost::asio::awaitable<tl::expected<void, MIoTError>> load_gateway_user_info(
    std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> client, db::entity::mijia_gateway::Model gateway,
    db::MijiaRepository repositories);

}  // namespace qarno::mijia::cloud::gateway_user_info
