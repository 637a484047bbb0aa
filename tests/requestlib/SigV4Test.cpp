#include "requestlib/SigV4.hpp"

#include <gtest/gtest.h>

#include <string>

#include "requestlib/Crypto.hpp"
#include "requestlib/UriEncoding.hpp"

namespace quilo::detail {
namespace {

using namespace std::chrono;

// The worked examples of Amazon's "Signature Calculations for the Authorization Header:
// Transferring Payload in a Single Chunk". Every expected string below is quoted from that page.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kExampleHost = "examplebucket.s3.amazonaws.com";

SigningInput example(std::string method, std::string path) {
    SigningInput input;
    input.method = std::move(method);
    input.encodedPath = std::move(path);
    input.payloadHash = kEmptyHash;
    input.accessKey = "AKIAIOSFODNN7EXAMPLE";
    input.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    input.region = "us-east-1";
    input.time = sys_days{year{2013} / 5 / 24};
    input.headers = {{"Host", kExampleHost},
                     {"x-amz-date", "20130524T000000Z"},
                     {"X-Amz-Content-Sha256", kEmptyHash}};
    return input;
}

void expectPublished(const SigningInput& input, const std::string& canonicalRequest,
                     const std::string& requestHash, const std::string& signedHeaders,
                     const std::string& signature) {
    Signature result = signV4(input);
    EXPECT_EQ(result.amzDate, "20130524T000000Z");
    EXPECT_EQ(result.canonicalRequest, canonicalRequest);
    EXPECT_EQ(
        result.stringToSign,
        "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n" + requestHash);
    EXPECT_EQ(result.signature, signature);
    // The page writes the header without spaces after the commas; S3 takes both forms.
    EXPECT_EQ(result.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=" +
                  signedHeaders + ", Signature=" + signature);
}

TEST(SigV4PublishedExamples, GetObjectWithRange) {
    SigningInput input = example("GET", "/test.txt");
    input.headers.insert(input.headers.begin(), {"Range", "bytes=0-9"});
    expectPublished(input,
                    "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                    "x-amz-content-sha256:" +
                        kEmptyHash + "\nx-amz-date:20130524T000000Z\n\n" +
                        "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptyHash,
                    "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
                    "host;range;x-amz-content-sha256;x-amz-date",
                    "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4PublishedExamples, PutObjectWithDollarInKey) {
    const std::string bodyHash = sha256Hex("Welcome to Amazon S3.");
    ASSERT_EQ(bodyHash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    SigningInput input = example("PUT", "/" + uriEncode("test$file.text", true));
    input.payloadHash = bodyHash;
    input.headers = {{"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                     {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                     {"Host", kExampleHost},
                     {"x-amz-date", "20130524T000000Z"},
                     {"x-amz-content-sha256", bodyHash}};
    expectPublished(input,
                    "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\n"
                    "host:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" +
                        bodyHash +
                        "\nx-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
                        "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n" +
                        bodyHash,
                    "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
                    "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                    "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

const std::string kBucketHeaders =
    "host:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" + kEmptyHash +
    "\nx-amz-date:20130524T000000Z\n\n"
    "host;x-amz-content-sha256;x-amz-date\n" +
    kEmptyHash;

TEST(SigV4PublishedExamples, GetBucketLifecycleSubresourceWithoutValue) {
    SigningInput input = example("GET", "/");
    input.query = {{"lifecycle", ""}};
    expectPublished(input, "GET\n/\nlifecycle=\n" + kBucketHeaders,
                    "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
                    "host;x-amz-content-sha256;x-amz-date",
                    "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
}

TEST(SigV4PublishedExamples, ListObjectsQueryGivenOutOfOrder) {
    SigningInput input = example("GET", "/");
    input.query = {{"prefix", "J"}, {"max-keys", "2"}};
    expectPublished(input, "GET\n/\nmax-keys=2&prefix=J\n" + kBucketHeaders,
                    "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
                    "host;x-amz-content-sha256;x-amz-date",
                    "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4, CanonicalisesHeadersAndKeepsThePathAsGiven) {
    SigningInput messy = example("PUT", "/bucket/a%20b/%E2%82%AC");
    messy.payloadHash = kUnsignedPayload;
    messy.headers.push_back({"X-Amz-Meta-B", "  two   words\t\there  "});
    messy.headers.push_back({"x-amz-meta-a", "1"});
    messy.headers.push_back({"X-AMZ-META-A", " 2 "});
    Signature result = signV4(messy);
    EXPECT_EQ(result.canonicalRequest,
              "PUT\n/bucket/a%20b/%E2%82%AC\n\nhost:" + kExampleHost +
                  "\nx-amz-content-sha256:" + kEmptyHash +
                  "\nx-amz-date:20130524T000000Z\nx-amz-meta-a:1,2\nx-amz-meta-b:two words here\n"
                  "\nhost;x-amz-content-sha256;x-amz-date;x-amz-meta-a;x-amz-meta-b\n"
                  "UNSIGNED-PAYLOAD");
    EXPECT_NE(result.authorization.find(
                  "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-meta-a;x-amz-meta-b, "),
              std::string::npos);

    // Values in the other order are a different header, so a different signature.
    SigningInput swapped = messy;
    std::swap(swapped.headers[4], swapped.headers[5]);
    EXPECT_NE(signV4(swapped).signature, result.signature);
}

TEST(SigV4, DateAndScopeComeFromTheTimeInUtc) {
    auto time = sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms;
    EXPECT_EQ(amzDate(time), "20240229T235959Z");
    EXPECT_EQ(amzDate(sys_days{year{1999} / 12 / 31} + 1h + 2min + 3s), "19991231T010203Z");

    SigningInput input = example("GET", "/");
    input.region = "eu-west-1";
    input.time = time;
    Signature result = signV4(input);
    EXPECT_EQ(result.amzDate, "20240229T235959Z");
    EXPECT_NE(result.stringToSign.find("\n20240229/eu-west-1/s3/aws4_request\n"),
              std::string::npos);
    EXPECT_EQ(result.authorization.rfind(
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240229/eu-west-1/s3/"
                  "aws4_request, ",
                  0),
              0u);
}

TEST(UriEncoding, EncodesEveryByteButTheUnreserved) {
    EXPECT_EQ(uriEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(uriEncode("a b+c%d=e&f"), "a%20b%2Bc%25d%3De%26f");
    EXPECT_EQ(uriEncode("a/b"), "a%2Fb");
    EXPECT_EQ(uriEncode("a/b", true), "a/b");
    EXPECT_EQ(uriEncode("\xC3\xA9\xE2\x82\xAC"), "%C3%A9%E2%82%AC");  // é€
    EXPECT_EQ(uriEncode(std::string("\x00\x7F\xFF", 3)), "%00%7F%FF");
}

TEST(UriEncoding, PathsForServiceBucketAndKey) {
    EXPECT_EQ(encodedPath("", ""), "/");
    EXPECT_EQ(encodedPath("bucket", ""), "/bucket");
    EXPECT_EQ(encodedPath("bucket", "dir/a b+c~.txt"), "/bucket/dir/a%20b%2Bc~.txt");
    EXPECT_EQ(encodedPath("bucket", "../x?acl#frag"), "/bucket/../x%3Facl%23frag");
    EXPECT_EQ(encodedPath("bucket", "100%"), "/bucket/100%25");
}

TEST(UriEncoding, CanonicalQuerySortsEncodedNamesThenValues) {
    EXPECT_EQ(canonicalQuery({}), "");
    EXPECT_EQ(canonicalQuery({{"acl", ""}}), "acl=");
    EXPECT_EQ(canonicalQuery({{"prefix", "a/b c+d"}}), "prefix=a%2Fb%20c%2Bd");
    // '{' sorts after 'a' as a character but before it once encoded as %7B.
    EXPECT_EQ(canonicalQuery({{"a", "2"}, {"{", "1"}}), "%7B=1&a=2");
    // By name first: "a" before "a-b", although "a-b=" sorts before "a=" as a whole string.
    EXPECT_EQ(canonicalQuery({{"a-b", "1"}, {"a", "z"}}), "a=z&a-b=1");
    EXPECT_EQ(canonicalQuery({{"k", "b"}, {"k", "a"}, {"uploads", ""}}), "k=a&k=b&uploads=");
}

}  // namespace
}  // namespace quilo::detail
