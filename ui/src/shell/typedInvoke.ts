import type { CommandMap, CommandName } from './generated/commands';

/**
 * The shape of a typed call: the name must be a command the program answers, the arguments must be
 * what its handler decodes, and the answer is what it encodes. Both come from the generated file.
 */
export type ArgsOf<K extends CommandName> = CommandMap[K]['args'];
export type ResultOf<K extends CommandName> = CommandMap[K]['result'];
export type TypedInvoke = <K extends CommandName>(name: K, args: ArgsOf<K>) => Promise<ResultOf<K>>;
