// Media from words, shared by pictures in the chat and the Agent's media
// tools: whether a message asks for a picture or a video, the prompt the chat
// model rewrites from it, and the size, count and length it names.
'use strict';

const MEDIA_ASK = /(能|会|可以|支持|怎么|如何|怎样)(画图|画画|生成图片|生成视频|做视频|画)/;
const VID_VERB = /(生成|制作|创作|渲染|做|拍|来|变成|转成|做成)[^，。！？?\n]{0,14}(视频|动画|短片|动图)|动起来/;
const VID_NEG = /文案|脚本|剧本|分镜|方案|标题|大纲|剪辑|代码|教程|推荐|软件|工具|网站|总结|字幕|下载|是什么|为什么|区别/;
const EDIT_VERB = /改|换|变|去掉|去除|删掉|删除|移除|擦掉|抹掉|加上|加个|加一|添加|增加|放上|调|修|抠|替换|上色|风格|背景|衣服|发型|颜色|美颜|瘦|胖|修复|清晰|水印|[Pp]图|[Pp]掉|戴上|穿上|拿着|更亮|更暗|亮一点|暗一点/;
const EDIT_ASK = /是什么|写了什么|写的什么|多少|识别|看看|看下|看一下|分析|描述|翻译|总结|提取|哪|怎么|如何|为什么|解释|告诉我|能不能|可以吗|吗[？?]?$|[？?]/;
const IMG_NEG = /这张|这幅|这个图|图中|图里|上面|附件|图表|流程图|思维导图|架构图|示意图|结构图|拓扑图|折线|柱状|饼图|甘特|代码|表格|脚本|python|html|svg|css|javascript|mermaid|plantuml|excel|ppt|word|教程|提示词|prompt|软件|工具|网站|推荐|文案|方案|原理|是什么|为什么|区别|意思/i;
const CMD_RE = /^\/(改图|改|edit|画|图|image|img|draw|视频|video)(\s+|$)/i;

// "edit" when the words ask to change a picture; anything else makes a new one.
// attachments: [{ kind: 'image' | 'text' ... }]; lastIsPicture: the last answer is a finished picture.
function detectMediaIntent(text, attachments, lastIsPicture) {
  const t = String(text || '').trim();
  const cmd = t.match(CMD_RE);
  if (cmd) return /^(改图|改|edit)$/i.test(cmd[1]) ? 'edit' : 'image';
  if (!t || t.length > 300 || (MEDIA_ASK.test(t) && /吗|？|\?/.test(t))) return 'chat';
  const list = attachments || [];
  const isPic = (a) => a && (a.kind === 'image' || (typeof isPicture === 'function' && isPicture(a)));
  if (list.some((a) => a && !isPic(a))) return 'chat';
  if (VID_VERB.test(t) && !VID_NEG.test(t)) return 'video';
  if (list.some(isPic)) return EDIT_VERB.test(t) && !EDIT_ASK.test(t) ? 'edit' : 'image';
  if (lastIsPicture && t.length <= 80 && EDIT_VERB.test(t) && !EDIT_ASK.test(t) && !IMG_NEG.test(t) &&
      !/^(请|你)?(再|重新|另外)(画|来|生成|做)/.test(t)) return 'edit';
  return 'image';
}

function stripCmd(text) {
  return String(text || '').replace(/^\/(改图|改|edit|画|图|image|img|draw|视频|video)\s*/i, '').trim();
}

// Blanks are allowed between the pieces ("画 3 张").
const COUNT_PHRASE = /[，,。\s]*(画|生成|来|做)?\s*([1-4一两二三四几])\s*(张|幅|个版本)[，,。]?/g;
const LENGTH_PHRASE = /[，,。\s]*\d+(\.\d+)?\s*秒钟?的?/g;
const REQUEST_PHRASE = /^(请|麻烦)?你?(帮我|给我|帮忙|再)?(画|绘制|生成|制作|做)[一个张幅段部条只]*(图片|图|视频)?[，,：:]?/;
const FOLLOW_ON = /^(再|换|改|把它|把这|继续|同样|一样|还是|背景|颜色|风格)/;

// The prompt used when no model rewrites it.
function mediaFallbackPrompt(text, prev, edit, join) {
  if (edit) return stripCmd(text);
  let raw = stripCmd(text).replace(COUNT_PHRASE, '').replace(LENGTH_PHRASE, '').trim().replace(REQUEST_PHRASE, '').trim();
  if (!raw) raw = stripCmd(text);
  if (prev && (join || FOLLOW_ON.test(raw))) return prev + '，' + raw;
  return raw;
}

// A model's answer without its label and quote marks; null when unusable.
function cleanRewrite(answer) {
  let t = String(answer || '').trim();
  t = t.replace(/^(提示词|指令|编辑指令|prompt|instruction)\s*[:：]\s*/i, '');
  t = t.replace(/^["“「]/, '').replace(/["”」]$/, '').trim();
  const n = [...t].length;
  return n >= 2 && n < 1500 ? t : null;
}

// How long the chat model may take to rewrite a request.
const MEDIA_REWRITE_MS = 40000;

// `signal` (optional): the job's stop, which ends the model's answer too.
async function rewriteMediaPrompt(kind, text, prev, english, edit, join, signal) {
  let raw = stripCmd(text).replace(COUNT_PHRASE, '').replace(LENGTH_PHRASE, '').trim().replace(REQUEST_PHRASE, '').trim();
  if (!raw) raw = stripCmd(text);
  const fallback = mediaFallbackPrompt(text, prev, edit, join);
  const ready = typeof srcReady === 'function' && srcReady();
  if (!ready || typeof llmComplete !== 'function' || (signal && signal.aborted)) return fallback;
  const keepPrev = edit ? '' : prev;
  let sys;
  if (edit) {
    sys = ['你是图片编辑指令助手。用户要修改一张已有的图片，把他的要求改写成一句清晰、具体的图片编辑指令：只说要改什么、改成什么样，其余部分保持不变，不要描述整张图，不超过 60 字。',
      english ? '指令必须用英文。' : '指令用中文。', '用户要求图里出现的文字原样保留。只输出指令本身，不要解释，不要加引号或前缀。'];
  } else {
    sys = [kind === 'video'
      ? '你是视频生成提示词助手。把用户的需求改写成一段给文生视频模型用的提示词：写清主体、动作、场景、镜头运动、光线和风格，60 到 120 字。'
      : '你是画图提示词助手。把用户的需求改写成一段给文生图模型用的提示词：写清主体、场景、构图、风格、光线和细节，50 到 120 字。',
    english ? '提示词必须用英文。' : '提示词用中文。',
    '如果用户要的是在上一张基础上修改，就在上一次的提示词上改。用户要求画面里出现的文字原样保留。',
    '只输出提示词本身，不要解释，不要加引号或前缀。'];
  }
  const user = (keepPrev ? '上一次的提示词：' + keepPrev + '\n\n' : '') + '用户的需求：' + raw;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), MEDIA_REWRITE_MS);
  const stop = () => ctl.abort();
  if (signal) signal.addEventListener('abort', stop);
  try {
    const answer = await llmComplete([{ role: 'system', content: sys.join('\n') }, { role: 'user', content: user }],
      { maxTokens: 400, temperature: 0.6, signal: ctl.signal });
    return cleanRewrite(answer) || fallback;
  } catch (e) {
    return fallback;
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', stop);
  }
}

const CN_NUM = { 一: 1, 两: 2, 二: 2, 三: 3, 四: 4, 几: 2 };

function ratioSaid(t, a, b) {
  return new RegExp(a + '\\s*[:：比]\\s*' + b).test(t);
}

// Size, count and length guessed from the words of a request.
function mediaOptions(kind, text, model) {
  const t = String(text || '');
  if (kind === 'video') {
    const f = imgForm('video');
    const allowed = vidSizesFor(model);
    let size = allowed.find((s) => s[0] === f.size) || allowed[0];
    const hd = !!(model && model.hd) && /720|高清/.test(t);
    const pick = (name) => allowed.find((s) => s[0] === name) || size;
    if (/竖屏|竖版|竖着|手机|抖音/.test(t) || ratioSaid(t, '9', '16')) size = pick(hd ? '竖屏 720P' : '竖屏 480P');
    else if (/横屏|横版/.test(t) || ratioSaid(t, '16', '9') || hd) size = pick(hd ? '横屏 720P' : '横屏 480P');
    const m = t.match(/(\d+(?:\.\d+)?)\s*秒/);
    const secs = vidSecs(m ? m[1] : f.secs);
    return { size: size[0], w: size[1], h: size[2], secs, frames: vidFrames(secs, model), count: 1 };
  }
  const f = imgForm('image');
  let name = f.size;
  if (ratioSaid(t, '9', '16') || /竖屏|手机壁纸|手机屏保|竖版|竖图|竖着/.test(t)) name = '9:16';
  else if (ratioSaid(t, '16', '9') || /横屏|电脑壁纸|桌面壁纸|横版|横图|宽屏|banner|封面图/i.test(t)) name = '16:9';
  else if (ratioSaid(t, '3', '4') || /海报/.test(t)) name = '3:4';
  else if (ratioSaid(t, '4', '3')) name = '4:3';
  else if (ratioSaid(t, '1', '1') || /方图|正方形|头像|logo|表情包/i.test(t)) name = '1:1';
  const size = IMG_SIZES.find((s) => s[0] === name) || IMG_SIZES[0];
  const c = t.match(/([1-4一两二三四几])\s*(张|幅|个版本|种)/);
  const count = c ? CN_NUM[c[1]] || Number(c[1]) : 1;
  return { size: size[0], w: size[1], h: size[2], count };
}
