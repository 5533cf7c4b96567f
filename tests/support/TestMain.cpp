/*
 * Runs this program's GoogleTest tests at the reduced password cost.
 */
#include <gtest/gtest.h>

#include "support/TestPasswordCost.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    UseTestPasswordCost();
    return RUN_ALL_TESTS();
}
