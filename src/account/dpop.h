#pragma once
// The small exact encodings of the sign-in and request protocol: random tokens, the JWK
// thumbprint of the device key, DPoP proofs (compact JWS, ES256) and the reading of a JWT's
// claims. No shared state; safe on any thread. base64url is the one in base/codec.h.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "account/device_key.h"
#include "base/result.h"
#include "json/value.h"
#include "net/url.h"

namespace bv::account {

// `bytes` fresh random bytes as base64url without padding (16 bytes: 22 characters, 32: 43).
// Fails only when the system's random source does: a guessable token is never handed out.
[[nodiscard]] Result<std::string> random_token(std::size_t bytes);

// The RFC 7638 thumbprint of the key's public JWK: base64url of SHA-256, 43 characters.
[[nodiscard]] std::string jwk_thumbprint(const DeviceKey& key);

// The request URL as a proof's `htu`: scheme, host, port when not the default, path; no query
// and no fragment.
[[nodiscard]] std::string proof_htu(const net::Url& url);

// A DPoP proof for one request: header and claims as compact JSON with sorted member names,
// signed with the device key. `access_token` adds `ath`, `nonce` adds `nonce`. Failure: the device
// key's signing text unchanged (or the random source's).
[[nodiscard]] Result<std::string> dpop_proof(DeviceKey& key, std::string_view method,
                                             const net::Url& url,
                                             std::optional<std::string_view> access_token,
                                             std::optional<std::string_view> nonce);
// The same with the time of the proof given (`iat`; 0 for a time before 1970).
[[nodiscard]] Result<std::string> dpop_proof_at(DeviceKey& key, std::string_view method,
                                                const net::Url& url,
                                                std::optional<std::string_view> access_token,
                                                std::optional<std::string_view> nonce,
                                                std::chrono::system_clock::time_point now);

// The JSON value of a JWT's claims segment (the text between the first and the next "."),
// decoded strictly; none for any problem. The signature is not checked here.
[[nodiscard]] std::optional<json::Value> decode_jwt_claims(std::string_view jwt);

}  // namespace bv::account
