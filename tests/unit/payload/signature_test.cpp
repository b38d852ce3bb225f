/*
 * Checks verify_detached_signature against signatures made at run time by OpensslSigner, against
 * fixed Ed25519 vectors, and with malformed embedded keys. text_of turns each outcome into text,
 * so a test compares the exact message and not merely success or failure. A damaged signature or
 * message must give kInvalid, while a key that does not decode to 32 bytes must name its own
 * fault.
 */
#include <gtest/gtest.h>

#include "payload/signature.hpp"
#include "test_files.hpp"

namespace cvh::payload {
namespace {

using testing::as_bytes;
using testing::from_hex;

std::string text_of(const Status& s) { return s ? "ok" : launch_error_text(s.error()); }

const std::string kInvalid = "Payload signature check failed. Refusing to install unverified code.";

TEST(Signature, AcceptsWhatAnIndependentSignerSigned) {
    testing::OpensslSigner signer;
    ASSERT_TRUE(signer.ok()) << "openssl could not make an Ed25519 key";
    const std::string message = "{\"schema\":1,\"build\":42}\n";
    const std::string sig = signer.sign(message);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(text_of(verify_detached_signature(signer.public_hex(), as_bytes(message), as_bytes(sig))), "ok");

    struct Case {
        const char* name;
        std::string message;
        std::string signature;
    };
    std::string flipped_sig = sig;
    // Byte 40 lies in the second 32-byte half of the signature. Changing one bit keeps the length
    // at 64, so a length check alone cannot refuse it.
    flipped_sig[40] ^= 0x01;
    std::string flipped_msg = message;
    // Index 3 is the 'c' of "schema"; 0x20 turns it into 'C', so the message keeps its length.
    flipped_msg[3] ^= 0x20;
    // The last four rows change the signature's length instead: 63, 65, 128 and 0 bytes, where the
    // raw form has 64.
    const std::vector<Case> refused = {
        {"flipped signature byte", message, flipped_sig},
        {"flipped message byte", flipped_msg, sig},
        {"line ending changed", "{\"schema\":1,\"build\":42}\r\n", sig},
        {"63 bytes", message, sig.substr(0, 63)},
        {"65 bytes (a line break added)", message, sig + "\n"},
        {"written as hex", message, testing::to_hex(sig)},
        {"empty", message, ""},
    };
    for (const auto& c : refused)
        EXPECT_EQ(text_of(verify_detached_signature(signer.public_hex(), as_bytes(c.message), as_bytes(c.signature))),
                  kInvalid)
            << c.name;
}

TEST(Signature, Rfc8032Vectors) {
    struct Vector {
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    // The first vector's message is the empty string, which from_hex turns into zero bytes, so
    // signing nothing is covered too.
    for (const auto& v : vectors) {
        auto msg = as_bytes(from_hex(v.message));
        auto sig = as_bytes(from_hex(v.signature));
        EXPECT_EQ(text_of(verify_detached_signature(v.public_key, msg, sig)), "ok") << v.public_key;
        // The same signature under another vector's key must fail.
        EXPECT_EQ(text_of(verify_detached_signature(vectors[0].public_key == v.public_key ? vectors[1].public_key
                                                                                           : vectors[0].public_key,
                                                    msg, sig)),
                  kInvalid);
    }
}

TEST(Signature, EmbeddedKeyFaults) {
    const auto sig = std::vector<std::uint8_t>(64, 0);
    struct Case {
        std::string key;
        std::string text;
    };
    // The text depends on which check fails first. 63 digits are refused as an odd count before
    // any length in bytes is known, while 62 and 66 digits decode to 31 and 33 bytes and fail on
    // size. Positions count from 0, so the 'g' after 63 letters is at 63.
    const std::vector<Case> cases = {
        {std::string(63, 'a') + "g", "bad embedded public key: invalid character 'g' at position 63"},
        {std::string(63, 'a'), "bad embedded public key: odd number of digits"},
        {std::string(62, 'a'), "embedded public key is not 32 bytes"},
        {std::string(66, 'a'), "embedded public key is not 32 bytes"},
        {"", "embedded public key is not 32 bytes"},
        {std::string(64, 'f'), kInvalid},  // 32 bytes, but not a point on the curve
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(verify_detached_signature(c.key, {}, sig)), c.text) << c.key;
}

}  // namespace
}  // namespace cvh::payload
