# The desktop application's tests; included from tests/CMakeLists.txt, whose helpers they use.
# Each block is skipped in builds without desktop/.
if(TARGET ruskel_platform_assets)
  ruskel_add_test(desktop_assets_test SOURCES desktop_assets_test.cpp
                  LIBS ruskel_platform_assets PkgConfig::SODIUM)
  target_compile_definitions(desktop_assets_test PRIVATE
                             RUSKEL_PAGE_DIR="${RUSKEL_PAGE_DIR}"
                             RUSKEL_PLACEHOLDER_DIR="${PROJECT_SOURCE_DIR}/desktop/platform/placeholder")
  ruskel_add_test(desktop_services_test SOURCES desktop_services_test.cpp
                  LIBS ruskel_platform_services)
  # Against a notification service of the test's own on a private session bus.
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  ruskel_add_test(desktop_notifier_test SOURCES desktop_notifier_test.cpp
                  LIBS ruskel_platform_services ruskel_qr_test_support PkgConfig::GIO
                  LABEL integration)
endif()
if(TARGET ruskel_companion_lib)
  ruskel_add_test(desktop_commands_test SOURCES desktop_commands_test.cpp
                  LIBS ruskel_companion_lib)
endif()
# The application inside a desktop session of its own (Xvfb, a private bus, gnome-keyring, dunst).
if(TARGET ruskel-companion)
  # The installed tree and the Debian package of this build.
  ruskel_add_test(desktop_install_test SOURCES desktop_install_test.cpp
                  LIBS ruskel_core_base ruskel_release LABEL integration)
  target_compile_definitions(desktop_install_test PRIVATE RUSKEL_CMAKE="${CMAKE_COMMAND}"
                             RUSKEL_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(desktop_install_test ruskel-companion ruskel-icons)
  find_package(X11 REQUIRED)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/test_page_assets.cpp
    COMMAND ruskel-asset-gen ${CMAKE_CURRENT_SOURCE_DIR}/desktop/page
            ${CMAKE_CURRENT_SOURCE_DIR}/desktop/page ${CMAKE_CURRENT_BINARY_DIR}/test_page_assets.cpp
            test_page_assets
    DEPENDS ruskel-asset-gen ${CMAKE_CURRENT_SOURCE_DIR}/desktop/page/index.html
            ${CMAKE_CURRENT_SOURCE_DIR}/desktop/page/assets/test.js)
  add_executable(desktop_bridge_test desktop_bridge_test.cpp
                                     ${CMAKE_CURRENT_BINARY_DIR}/test_page_assets.cpp)
  pkg_check_modules(WEBKIT_FOR_TESTS REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  target_link_libraries(desktop_bridge_test PRIVATE ruskel_companion_lib ruskel_platform_gui
                        PkgConfig::WEBKIT_FOR_TESTS ruskel_test_phone ruskel_test_support
                        GTest::gtest_main ruskel_warnings)
  add_executable(desktop_app_test desktop_app_test.cpp e2e/desktop_session.cpp)
  target_link_libraries(desktop_app_test PRIVATE ruskel_test_support ruskel_test_process
                        nlohmann_json::nlohmann_json
                        PkgConfig::GIO X11::X11 GTest::gtest_main ruskel_warnings)
  target_compile_definitions(desktop_app_test PRIVATE
                             RUSKEL_APP="$<TARGET_FILE:ruskel-companion>"
                             RUSKEL_ARTIFACTS="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(desktop_app_test ruskel-companion)
  # The folder picker as GTK shows it where no desktop portal answers.
  pkg_check_modules(GTK_FOR_TESTS REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(desktop_folder_dialog_test desktop_folder_dialog_test.cpp)
  target_link_libraries(desktop_folder_dialog_test PRIVATE ruskel_platform_gui
                        PkgConfig::GTK_FOR_TESTS GTest::gtest_main ruskel_warnings)
  add_test(NAME desktop_folder_dialog_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/desktop/session.sh
                                                   $<TARGET_FILE:desktop_folder_dialog_test>)
  set_tests_properties(desktop_folder_dialog_test PROPERTIES LABELS integration TIMEOUT 600
                       ENVIRONMENT "${RUSKEL_DESKTOP_SANITIZER_ENV}")
  foreach(test desktop_bridge_test desktop_app_test)
    add_test(NAME ${test} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/desktop/session.sh
                                  $<TARGET_FILE:${test}>)
    set_tests_properties(${test} PROPERTIES LABELS e2e TIMEOUT 1800 ENVIRONMENT
                         "${RUSKEL_DESKTOP_SANITIZER_ENV}")
  endforeach()
endif()
