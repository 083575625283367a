#pragma once

// The account reply ("/me") of the signed-in bench user, as the cloud answers it: the benchmarks
// that ask for the account answer with it from their loopback cloud.

namespace bench {

inline constexpr const char* account_reply_body
    = R"({"user":{"id":"user-1","name":"Ada","email":"ada@example.com","image":null},"deviceName":"Bench",)"
      R"("scopes":["sync:read","sync:write"],"capabilities":{"mode":"sync","read":true,"write":true,)"
      R"("versionAuthority":"cloud","privateAssets":true,"managedAgent":true,"sharePreviews":true,)"
      R"("storageBytes":1000000,"supportedProjectFormats":["0.2.0"]},"usage":{"projects":3,)"
      R"("canonicalBytes":1000,"assetBytes":2000,"reservedBytes":0,"limits":{"projects":10,)"
      R"("canonicalBytes":100000,"assetBytes":200000}}})";

} // namespace bench
