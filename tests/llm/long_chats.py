"""Long conversations of a realistic shape, as a chat request holds them.

    import long_chats
    chat = long_chats.conversation(messages=1000, tools=True)   # {"messages": [...], "tools": [...]}
    long_chats.text_bytes(chat)                                # bytes of message text
    long_chats.messages_for_bytes(512 << 10, tools=True)       # messages in that much text

With tools: a system prompt, two tools, then turns of user -> assistant tool
call -> tool result -> assistant. Without: a system prompt, then user ->
assistant turns. A user message is about 200 characters, a tool result and an
answer about 300, so a message holds about 215 bytes on average (about 54
tokens at 4 bytes a token).
"""
import json

WORDS = ("the weather in the north is mild today while the river runs high after the rain of last week "
         "and the trains to the coast leave every hour from the main station near the old market square").split()

TOOLS = [
    {"type": "function", "function": {
        "name": "get_weather", "description": "The weather at a place on a day.",
        "parameters": {"type": "object", "properties": {
            "place": {"type": "string", "description": "A city or region."},
            "day": {"type": "string", "description": "A date, YYYY-MM-DD."}},
            "required": ["place"]}}},
    {"type": "function", "function": {
        "name": "find_trains", "description": "Trains between two stations.",
        "parameters": {"type": "object", "properties": {
            "from": {"type": "string"}, "to": {"type": "string"},
            "after": {"type": "string", "description": "A time, HH:MM."}},
            "required": ["from", "to"]}}},
]
SYSTEM = "You are a helpful travel assistant. Answer briefly, and use the tools when they help."


def _text(seed, length):
    out = []
    size = 0
    i = seed
    while size < length:
        word = WORDS[(i * 7 + len(out) * 3) % len(WORDS)]
        out.append(word)
        size += len(word) + 1
        i += 1
    return " ".join(out)[:length]


def _turn_with_tools(t):
    call_id = f"c{t:08d}"  # 9 letters and digits, as some templates require
    name = "get_weather" if t % 2 == 0 else "find_trains"
    args = {"place": f"town {t}", "day": "2026-05-01"} if t % 2 == 0 else {"from": f"stop {t}", "to": "coast"}
    return [
        {"role": "user", "content": _text(t, 200)},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}]},
        {"role": "tool", "tool_call_id": call_id, "content": _text(t + 1, 300)},
        {"role": "assistant", "content": _text(t + 2, 300)},
    ]


def _turn(t):
    return [{"role": "user", "content": _text(t, 200)}, {"role": "assistant", "content": _text(t + 2, 300)}]


def conversation(messages, tools=True):
    """A chat request's messages (about that many, ending with a user's) and tools."""
    msgs = [{"role": "system", "content": SYSTEM}]
    t = 0
    while len(msgs) < messages:
        msgs += _turn_with_tools(t) if tools else _turn(t)
        t += 1
    msgs = msgs[:max(messages, 2)]
    while msgs[-1]["role"] != "user":
        msgs.pop()
    chat = {"messages": msgs}
    if tools:
        chat["tools"] = TOOLS
    return chat


def text_bytes(chat):
    """Bytes of message text (contents and tool-call arguments)."""
    n = 0
    for m in chat["messages"]:
        n += len(m.get("content") or "")
        for c in m.get("tool_calls", []):
            n += len(c["function"]["arguments"])
    return n


def messages_for_bytes(size, tools=True):
    """The number of messages whose text comes to about size bytes."""
    n = 2
    while text_bytes(conversation(n * 2, tools)) < size:
        n *= 2
    msgs = conversation(n * 2, tools)["messages"]
    total = 0
    for i, m in enumerate(msgs):
        total += text_bytes({"messages": [m]})
        if total >= size:
            return i + 1
    return len(msgs)
