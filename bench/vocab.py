"""Vocabularies of the benchmark workload.

Span text is drawn from a ranked English vocabulary with a Zipf-like law, so
that query terms range from words in nearly every span down to words in a
handful of them, plus Chinese clauses built from dictionary words. The lists
are fixed (they do not depend on the run's seed) so that query pools and
their expected frequencies are the same in every run of a given scale.
"""

import random

# The head of the English vocabulary, most frequent first. Words are plain
# letters and digits so that every tokenizer under test cuts them the same way.
HEAD_WORDS = """
the to and of a in is for user tool error request model result call data
with on that this response agent from as be by status it value step not are
an or will search query file output input return function retry timeout
json order account payment check message api context plan task run code
please should need was have can refund customer balance update create list
delete config service network cache token prompt system assistant answer
question summary report document page session trace latency memory index
schema field missing invalid valid approved rejected pending failed success
database table record row column filter sort limit offset cursor version
deploy build test unit integration review comment issue ticket priority
ship address invoice price discount product catalog inventory warehouse
shipment tracking carrier delivery email phone notification webhook event
queue worker job batch stream upload download image video audio transcript
translate classify extract rewrite draft reply escalate handoff approve
verify authenticate authorize permission role admin owner member team
project workspace folder repository branch commit merge conflict patch
release rollback incident alert metric dashboard threshold anomaly spike
region cluster node replica shard partition leader follower quorum
""".split()

# Chinese dictionary words of the clauses. Every word is in the dictionary of
# the store's Chinese tokenizer, so a sound segmenter can find each of them.
CHINESE_WORDS = """
用户 订单 查询 支付 失败 成功 数据 模型 工具 调用 返回 结果 请求 错误
账户 余额 转账 审核 通过 系统 服务 网络 连接 风险 拦截 会话 超时 重试
客户 银行 交易 金额 检查 规则 策略 分析 报告 生成 任务 执行 计划 步骤
问题 回答 文档 搜索 信息 记录 日志 状态 异常 处理 完成 开始 结束 时间
地址 手机 验证 身份 密码 登录 注册 修改 删除 更新 创建 配置 参数 接口
文件 上传 下载 图片 视频 消息 通知 邮件 短信 价格 商品 库存 物流 快递
发货 收货 评价 投诉 建议 反馈 优化 性能 内存 缓存 索引 版本 部署 测试
代码 函数 变量 模块 组件 页面 按钮 权限 管理员 报表 统计 趋势 预测 推荐
算法 训练 推理 提示 摘要 翻译 总结 需要 已经 可以 没有 我们 他们 因为
所以 但是 如果 然后 额度 可疑 疑似 风控 退款 洗钱 反欺诈 盗刷 黑产 上下文
""".split()

# Chinese words whose every occurrence the generator records, for recall,
# with the frequency rank each one takes in the ranked Chinese vocabulary.
CHINESE_PROBE_RANKS = {"用户": 0, "风控": 6, "拦截": 15, "额度": 35, "退款": 60,
                       "洗钱": 90, "反欺诈": 115, "盗刷": 130, "黑产": 139}
CHINESE_PROBES = list(CHINESE_PROBE_RANKS)


def ranked_chinese_words():
    """CHINESE_WORDS in frequency order, the probes placed at their ranks."""
    rest = [w for w in CHINESE_WORDS if w not in CHINESE_PROBE_RANKS]
    for word, rank in sorted(CHINESE_PROBE_RANKS.items(), key=lambda item: item[1]):
        rest.insert(rank, word)
    return rest

AGENTS = ["planner", "researcher", "coder", "reviewer", "support_agent", "billing_agent",
          "triage", "summarizer", "router", "fraud_analyst"]
MODELS = ["gpt-4o", "gpt-4o-mini", "claude-sonnet", "claude-haiku", "qwen-max", "llama-70b"]
MODEL_WEIGHTS = [30, 25, 20, 10, 10, 5]
TOOLS = ["web_search", "sql_query", "read_file", "write_file", "http_get", "python_exec",
         "send_email", "lookup_order", "issue_refund", "vector_search", "calculator",
         "translate", "shell", "calendar", "crm_lookup"]
SKILLS = [f"skill-{name}" for name in (
    "billing", "refunds", "search", "coding", "review", "triage", "fraud", "shipping",
    "translation", "summaries", "planning", "sql", "docs", "onboarding", "alerts",
    "scheduling", "crm", "pricing", "inventory", "compliance", "analytics", "support",
    "security", "release", "testing", "infra", "data", "email", "reports", "chat")]
MODES = ["act", "plan", "review", "chat"]
MODE_WEIGHTS = [50, 25, 15, 10]
ENVS = ["prod", "staging", "dev"]
REGIONS = ["us-east", "us-west", "eu-central", "eu-west", "ap-south", "ap-east"]
TIERS = ["free", "pro", "team", "enterprise"]

_SYLLABLES = ([c + v for c in "bdfgklmnprstvz" for v in "aeiou"]
              + ["qua", "tho", "xen", "ryl", "vor"])


def pseudo_words(count, seed=0x5EED):
    """`count` distinct invented lower-case words, never colliding with the head."""
    rng = random.Random(seed)
    seen = set(HEAD_WORDS)
    words = []
    while len(words) < count:
        word = "".join(rng.choice(_SYLLABLES) for _ in range(rng.randint(3, 4)))
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words
