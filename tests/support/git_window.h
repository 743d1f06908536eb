#pragma once
// A headless application whose `main` window shows a temporary repository, with the command
// handler installed: git commands are invoked as the interface invokes them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ipc/command_handler.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/json.h"
#include "support/temp_repo.h"

class GitWindow : public ::testing::Test {
protected:
    void SetUp() override {
        workspace = std::make_shared<project::Workspace>();
        workspace->lock("main")->set(repo.root());
        app.manage(workspace);
        ipc::install(app);
    }
    Result<support::Json> invoke(const std::string &command, support::Json args = support::Json::object()) {
        using namespace std::chrono_literals;
        auto reply = app.invoke("main", command, std::move(args)).wait_for(10s);
        if (!reply)
            return fail("no reply: " + reply.error());
        return *reply;
    }
    std::string root() const { return repo.root().string(); }

    TempRepo repo;
    std::shared_ptr<project::Workspace> workspace;
    shell::HeadlessApp app;
};
