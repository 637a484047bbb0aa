#include "requestlib/signing/SigV4.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "requestlib/encoding/Crypto.hpp"
#include "requestlib/encoding/UriEncoding.hpp"

namespace quilo::detail {
namespace {

using namespace std::chrono;

// The worked examples of Amazon's "Signature Calculations for the Authorization Header:
// Transferring Payload in a Single Chunk"; every expected string is quoted from that page.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kHost = "examplebucket.s3.amazonaws.com";

SigningInput example(std::string method, std::string path) {
    return {
        std::move(method),
        std::move(path),
        {},
        {{"Host", kHost}, {"x-amz-date", "20130524T000000Z"}, {"X-Amz-Content-Sha256", kEmptyHash}},
        kEmptyHash,
        "AKIAIOSFODNN7EXAMPLE",
        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        "us-east-1",
        "s3",
        sys_days{year{2013} / 5 / 24}};
}

TEST(SigV4, PublishedGetObjectExampleStepByStep) {
    SigningInput input = example("GET", "/test.txt");
    input.headers.insert(input.headers.begin(), {"Range", "bytes=0-9"});
    const Signature result = signV4(input);
    EXPECT_EQ(result.amzDate, "20130524T000000Z");
    EXPECT_EQ(result.canonicalRequest,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:" +
                  kEmptyHash + "\nx-amz-date:20130524T000000Z\n\n" +
                  "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptyHash);
    EXPECT_EQ(result.stringToSign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(result.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(
        result.authorization,
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
        "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// A query, given out of order, goes into the signature sorted.
TEST(SigV4, PublishedListObjectsExampleSignature) {
    SigningInput listing = example("GET", "/");
    listing.query = {{"prefix", "J"}, {"max-keys", "2"}};
    EXPECT_EQ(signV4(listing).signature,
              "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4, CanonicalisesHeadersAndTakesDateAndScopeFromTheTimeInUtc) {
    SigningInput messy = example("PUT", "/bucket/a%20b");
    messy.payloadHash = kUnsignedPayload;
    messy.headers.push_back({"X-Amz-Meta-B", "  two   words\t\there  "});
    messy.headers.push_back({"x-amz-meta-a", "1"});
    messy.headers.push_back({"X-AMZ-META-A", " 2 "});
    messy.region = "eu-west-1";
    messy.time = sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms;
    messy.headers[1].second = "20240229T235959Z";
    const Signature result = signV4(messy);
    EXPECT_EQ(result.canonicalRequest,
              "PUT\n/bucket/a%20b\n\nhost:" + kHost + "\nx-amz-content-sha256:" + kEmptyHash +
                  "\nx-amz-date:20240229T235959Z\nx-amz-meta-a:1,2\nx-amz-meta-b:two words here\n"
                  "\nhost;x-amz-content-sha256;x-amz-date;x-amz-meta-a;x-amz-meta-b\n"
                  "UNSIGNED-PAYLOAD");
    EXPECT_EQ(result.amzDate, "20240229T235959Z");
    EXPECT_NE(result.stringToSign.find("\n20240229/eu-west-1/s3/aws4_request\n"),
              std::string::npos);
    // Values in the other order are a different header, so a different signature.
    std::swap(messy.headers[4], messy.headers[5]);
    EXPECT_NE(signV4(messy).signature, result.signature);
}

// The worked example of "Authenticating Requests: Using Query Parameters".
TEST(SigV4, PublishedPresignedUrlExample) {
    SigningInput input = example("GET", "/test.txt");
    input.headers = {{"host", kHost}};
    input.payloadHash = kUnsignedPayload;
    EXPECT_EQ(presignedQuery(input, hours(24), ""),
              "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F"
              "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&"
              "X-Amz-SignedHeaders=host&X-Amz-Signature="
              "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(UriEncoding, EncodesEveryByteButTheUnreservedAndSortsTheQuery) {
    // Every byte: the unreserved stay, any other becomes %XX in upper case; '/' stays on request.
    for (int byte = 0; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        const bool unreserved =
            std::isalnum(byte) || std::string_view("-._~").find(one[0]) != std::string::npos;
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        EXPECT_EQ(uriEncode(one), unreserved ? one : hex) << byte;
        EXPECT_EQ(uriEncode(one, true), unreserved || byte == '/' ? one : hex) << byte;
    }
    EXPECT_EQ(uriEncode("a b+\xC3\xA9/"), "a%20b%2B%C3%A9%2F");
    EXPECT_EQ(encodedPath("", ""), "/");
    EXPECT_EQ(encodedPath("bucket", "dir/a b+c~.txt"), "/bucket/dir/a%20b%2Bc~.txt");
    EXPECT_EQ(encodedPath("bucket", "../x?acl#100%"), "/bucket/../x%3Facl%23100%25");
    EXPECT_EQ(canonicalQuery({{"acl", ""}}), "acl=");
    EXPECT_EQ(canonicalQuery({{"prefix", "a/b c+d%~"}}), "prefix=a%2Fb%20c%2Bd%25~");
    // Sorted by encoded name ('{' is %7B, before 'a'), then by value; "a" before "a-b".
    EXPECT_EQ(canonicalQuery({{"a-b", "1"}, {"{", "1"}, {"a", "z"}, {"a", "y"}, {"uploads", ""}}),
              "%7B=1&a=y&a=z&a-b=1&uploads=");
    // Any parameters, of any bytes: each comes back once, in the order of their encodings.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::pair<std::string, std::string>> parameters(random() % 5);
        for (auto& [name, value] : parameters)
            for (std::string* text : {&name, &value})
                for (auto length = random() % 4; length > 0; --length)
                    text->push_back(
                        static_cast<char>(random() % 6 ? "a=&%/ "[random() % 6] : random()));
        const std::string query = canonicalQuery(parameters);
        auto decoded = decodeQuery(query), sorted = parameters;
        std::sort(decoded.begin(), decoded.end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(decoded, sorted) << query;
        std::vector<std::pair<std::string, std::string>> items;
        for (std::size_t at = 0, end; at < query.size(); at = end + 1) {
            end = std::min(query.find('&', at), query.size());
            const std::string item = query.substr(at, end - at);
            items.emplace_back(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
        }
        EXPECT_TRUE(std::is_sorted(items.begin(), items.end())) << query;
    }
}

}  // namespace
}  // namespace quilo::detail
