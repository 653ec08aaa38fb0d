// The connection text of replicate_to as records show it: passwords masked in both of libpq's
// forms, and in the messages of libpq that quote pieces of it.
#include "replication/connection_text.hpp"

#include <gtest/gtest.h>

namespace {

using tarn_wick::masked_connection_text;
using tarn_wick::without_passwords;

TEST(ConnectionText, MasksThePasswordOfAUriAndOfAKeyValueText) {
    struct Case {
        std::string text;
        std::string masked;
    };
    const std::vector<Case> cases{
        {"postgresql://tarn:s3cret@db.example:5432/plant?sslmode=verify-full",
         "postgresql://tarn:****@db.example:5432/plant?sslmode=verify-full"},
        {"postgres://tarn:p%40ss:w@[::1]/plant", "postgres://tarn:****@[::1]/plant"},
        {"postgresql://tarn@db/plant?sslmode=require&password=s3cret&application_name=x",
         "postgresql://tarn@db/plant?sslmode=require&password=****&application_name=x"},
        {"postgresql://db.example/plant?sslrootcert=/etc/ca@site.pem",
         "postgresql://db.example/plant?sslrootcert=/etc/ca@site.pem"},
        {"host=db user=tarn password=s3cret dbname=plant",
         "host=db user=tarn password=**** dbname=plant"},
        {"host=db password = 'two words \\' quoted' sslmode=verify-full",
         "host=db password = **** sslmode=verify-full"},
        {"host=db user=tarn dbname=plant", "host=db user=tarn dbname=plant"},
    };
    for (const auto& [text, masked] : cases) EXPECT_EQ(masked_connection_text(text), masked);
}

TEST(ConnectionText, TakesThePasswordOutOfMessagesAsWrittenAndAsLibpqDecodesIt) {
    EXPECT_EQ(without_passwords("invalid percent-encoded token: \"Bad%zzS3cret\"",
                                "postgresql://postgres:Bad%zzS3cret@127.0.0.1/postgres"),
              "invalid percent-encoded token: \"****\"");
    EXPECT_EQ(without_passwords("rejected p@ss:w for tarn", "postgres://tarn:p%40ss:w@db/plant"),
              "rejected **** for tarn");
    EXPECT_EQ(without_passwords("missing \"=\" after \"it's\"", "host=db password='it\\'s' junk"),
              "missing \"=\" after \"****\"");
}

}  // namespace
