# Operations: the systemd unit, and the client examples of docs/ run against the built server.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CORVANE_OPS_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/ops)

add_test(NAME ops_unit_verifies
         COMMAND sh ${CORVANE_OPS_TESTS}/check_unit_test.sh ${PROJECT_SOURCE_DIR})
add_test(NAME ops_docs_curl_examples
         COMMAND ${Python3_EXECUTABLE} ${CORVANE_OPS_TESTS}/docs_curl_test.py
                 $<TARGET_FILE:corvane-server> ${PROJECT_SOURCE_DIR}/examples/webhooks.yaml
                 ${PROJECT_SOURCE_DIR}/docs)
# Debian's own interpreter, which python3-requests and python3-aiohttp are installed for (a
# python3 earlier in PATH may be another one).
find_program(CORVANE_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME ops_docs_python_client
         COMMAND ${CORVANE_DEBIAN_PYTHON} ${CORVANE_OPS_TESTS}/python_client_test.py
                 $<TARGET_FILE:corvane-server> ${PROJECT_SOURCE_DIR}/examples/webhooks.yaml
                 ${PROJECT_SOURCE_DIR}/docs/clients.md)
# The browser, proxy-limit and scaling examples run nginx, HAProxy and headless Chromium
# (scripts/install-deps proxy).
add_test(NAME ops_docs_browser
         COMMAND ${Python3_EXECUTABLE} ${CORVANE_OPS_TESTS}/browser_test.py
                 $<TARGET_FILE:corvane-server> ${PROJECT_SOURCE_DIR}/examples/webhooks.yaml
                 ${PROJECT_SOURCE_DIR}/docs/clients.md)
add_test(NAME ops_docs_proxy_limits
         COMMAND ${Python3_EXECUTABLE} ${CORVANE_OPS_TESTS}/proxy_limits_test.py
                 $<TARGET_FILE:corvane-server> ${PROJECT_SOURCE_DIR}/examples/webhooks.yaml
                 ${PROJECT_SOURCE_DIR}/docs/reverse-proxy.md)
add_test(NAME ops_docs_long_poll_proxy
         COMMAND ${Python3_EXECUTABLE} ${CORVANE_OPS_TESTS}/long_poll_proxy_test.py
                 $<TARGET_FILE:corvane-server> ${PROJECT_SOURCE_DIR}/examples/webhooks.yaml
                 ${PROJECT_SOURCE_DIR}/docs/reverse-proxy.md)
add_test(NAME ops_docs_scaling
         COMMAND ${Python3_EXECUTABLE} ${CORVANE_OPS_TESTS}/scaling_test.py
                 $<TARGET_FILE:corvane-server> ${PROJECT_SOURCE_DIR}/docs/scaling.md)
# The alerting rules, scrape configuration and dashboard, with promtool and a real Prometheus
# (scripts/install-deps monitoring).
add_test(NAME ops_docs_monitoring
         COMMAND ${Python3_EXECUTABLE} ${CORVANE_OPS_TESTS}/monitoring_test.py
                 $<TARGET_FILE:corvane-server> ${PROJECT_SOURCE_DIR}/examples/webhooks.yaml
                 ${PROJECT_SOURCE_DIR}/docs/monitoring)
set_tests_properties(ops_unit_verifies ops_docs_curl_examples ops_docs_python_client
                     ops_docs_browser ops_docs_proxy_limits ops_docs_long_poll_proxy
                     ops_docs_scaling ops_docs_monitoring
                     PROPERTIES TIMEOUT 600 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
