#include <gtest/gtest.h>
TEST(Fec, Placeholder) {}
