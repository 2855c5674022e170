// A test-suite fixture that starts one engine on a free port for all tests of the suite.
#pragma once

#include "support/engine_process.h"

#include <gtest/gtest.h>

#include <memory>

template <typename Base = ::testing::Test>
class SharedEngine : public Base {
protected:
    static void SetUpTestSuite()
    {
        engine_ = std::make_unique<engine_test::EngineProcess>(engine_test::EngineProcess::Options({"0"}));
        port_ = engine_->start();
    }
    static void TearDownTestSuite() { engine_.reset(); }
    static inline std::unique_ptr<engine_test::EngineProcess> engine_;
    static inline int port_ = 0;
};
