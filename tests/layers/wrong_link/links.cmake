# The link table cmake/layer_links.cmake would write for this tree: tq_lan
# links tq_compose, which it does not include, and not tq_wire, which its
# own header includes.
set(TQ_LINK_TARGETS "tq_wire;tq_lan;tq_compose")
set(TQ_SOURCES_tq_wire "wire/byte_order.cpp")
set(TQ_LINKS_tq_wire "")
set(TQ_SOURCES_tq_lan "lan/lan_call.cpp")
set(TQ_LINKS_tq_lan "tq_compose;Threads::Threads")
set(TQ_SOURCES_tq_compose "compose/send_mail.cpp")
set(TQ_LINKS_tq_compose "tq_lan;tq_wire")
